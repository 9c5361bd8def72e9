// Reading the page's own switches out of the process arguments: "--name=value" or "--name".

import type { Filter } from "../lib/filter";

/** The value of the first argument "--name=...", or undefined when there is none. */
export function valueSwitch(args: string[], name: string): string | undefined {
  const prefix = `--${name}=`;
  const hit = args.find((a) => a.startsWith(prefix));
  return hit === undefined ? undefined : hit.slice(prefix.length);
}

export function flagSwitch(args: string[], name: string): boolean {
  return args.includes(`--${name}`);
}

/** A list value: split at ",", items trimmed, empty ones dropped. */
export function listValue(value: string | undefined): string[] {
  if (value === undefined) return [];
  return value
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export interface CanvasMove {
  nodeKey: string;
  x: number;
  y: number;
}

/** "key,x,y": an empty part reads as 0; null unless the key is set and both numbers finite. */
export function parseCanvasMove(value: string | undefined): CanvasMove | null {
  if (value === undefined) return null;
  const [nodeKey = "", xs = "", ys = ""] = value.split(",");
  const x = Number(xs);
  const y = Number(ys);
  if (nodeKey === "" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { nodeKey, x, y };
}

/**
 * The filter named by "--filter=type[:value]"; `smartIdOf` finds a smart folder by exact name.
 * Undefined means no change.
 */
export function parseFilter(value: string, smartIdOf: (name: string) => string | undefined): Filter | undefined {
  const at = value.indexOf(":");
  const type = at < 0 ? value : value.slice(0, at);
  const rest = at < 0 ? "" : value.slice(at + 1);
  switch (type) {
    case "all":
      return { type: "all" };
    case "favorite":
      return { type: "favorite" };
    case "kind":
      return { type: "kind", kind: rest };
    case "folder":
      return { type: "folder", path: rest };
    case "tag":
      return { type: "tag", tagName: rest };
    case "color":
      return { type: "color", family: rest };
    case "smart": {
      const smartId = smartIdOf(rest);
      return smartId === undefined ? undefined : { type: "smart", smartId };
    }
    case "search":
      return { type: "search", query: rest, kinds: [], tagIds: [] };
    default:
      return undefined;
  }
}

/** A positive count from "--select", else 0. */
export function parseCount(value: string | undefined): number {
  if (value === undefined || value.trim() === "") return 0;
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

export const KEEP_POLICIES = ["keep_oldest", "keep_newest", "keep_shortest"] as const;
export type KeepPolicyName = (typeof KEEP_POLICIES)[number];

export function parseKeepPolicy(value: string): KeepPolicyName {
  return (KEEP_POLICIES as readonly string[]).includes(value) ? (value as KeepPolicyName) : "keep_shortest";
}
