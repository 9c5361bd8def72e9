// The pure rules behind the assets list: local filters, the local sort, drop conflicts and the
// folder filter after a folder changes its path.

import type { AssetRecord, SortSpec } from "../api/types";

export type Filter =
  | { type: "all" }
  | { type: "favorite" }
  | { type: "kind"; kind: string }
  | { type: "folder"; path: string }
  | { type: "tag"; tagName: string }
  | { type: "color"; family: string }
  | { type: "smart"; smartId: string }
  | { type: "search"; query: string; kinds: string[]; tagIds: string[] };

function folderPrefix(path: string): string {
  return path.endsWith("/") ? path : `${path}/`;
}

/** The local filters; "smart", "search" and unknown types keep every asset here. */
export function filterAssets(all: AssetRecord[], filter: Filter): AssetRecord[] {
  switch (filter.type) {
    case "favorite":
      return all.filter((a) => a.favorite);
    case "kind":
      return all.filter((a) => a.kind === filter.kind);
    case "folder": {
      const prefix = folderPrefix(filter.path);
      return all.filter((a) => a.rel_path.startsWith(prefix));
    }
    case "tag":
      return all.filter((a) => a.tags.some((t) => t.name === filter.tagName));
    case "color":
      return all.filter((a) => a.color_family === filter.family);
    default:
      return all.slice();
  }
}

// Made once: building a collator per comparison is what makes a large sort slow.
const nameCollator = new Intl.Collator("zh");
const defaultCollator = new Intl.Collator();

const HEX_ID = /^[0-9a-f]+$/;

/**
 * Catalogue ids are lower-case hex of one length, for which code-unit order is the collation
 * order; checking that once lets the tie-break skip the collator.
 */
function idComparer(list: AssetRecord[]): (a: string, b: string) => number {
  const len = list.length > 0 ? list[0].id.length : 0;
  const plain = list.every((a) => a.id.length === len && HEX_ID.test(a.id));
  if (plain) return (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  return (a, b) => defaultCollator.compare(a, b);
}

/** A sorted copy; ties fall back to the id, and "desc" reverses the whole comparison. */
export function sortAssets(list: AssetRecord[], sort: SortSpec): AssetRecord[] {
  const out = list.slice();
  const byId = idComparer(out);
  const sign = sort.dir === "asc" ? 1 : -1;
  let key: (a: AssetRecord, b: AssetRecord) => number;
  switch (sort.field) {
    case "name":
      key = (a, b) => nameCollator.compare(a.name, b.name);
      break;
    case "size":
      key = (a, b) => a.size - b.size;
      break;
    case "kind":
      key = (a, b) => (a.kind === b.kind ? 0 : defaultCollator.compare(a.kind, b.kind));
      break;
    default:
      key = (a, b) => a.mtime - b.mtime;
  }
  out.sort((a, b) => sign * (key(a, b) || byId(a.id, b.id)));
  return out;
}

/** True when `path` is the folder `folder` itself or lies below it. */
export function isAtOrBelow(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

/** A folder filter on the old path or below it, re-pointed to the new path; else null. */
export function repointFolderFilter(filter: Filter, oldRel: string, newRel: string): Filter | null {
  if (filter.type !== "folder" || !isAtOrBelow(filter.path, oldRel)) return null;
  return { type: "folder", path: newRel + filter.path.slice(oldRel.length) };
}

export type DropRequest =
  | { kind: "import"; paths: string[]; target: string }
  | { kind: "move"; assetIds: string[]; target: string };

export type DropState = DropRequest & { conflicts: string[]; count: number };

function lastSegment(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

/** The names that already exist in the drop target, each once, in incoming order. */
export function dropConflicts(request: DropRequest, all: AssetRecord[]): DropState {
  const prefix = request.target === "" ? "" : `${request.target}/`;
  const present = new Set<string>();
  for (const a of all) if (!a.missing && a.rel_path.startsWith(prefix)) present.add(a.rel_path.slice(prefix.length));
  let incoming: string[];
  if (request.kind === "import") {
    incoming = request.paths.map(lastSegment);
  } else {
    const names = new Map(all.map((a) => [a.id, a.name]));
    incoming = request.assetIds.map((id) => names.get(id) ?? "");
  }
  const conflicts: string[] = [];
  for (const name of incoming) if (name !== "" && present.has(name) && !conflicts.includes(name)) conflicts.push(name);
  const count = request.kind === "import" ? request.paths.length : request.assetIds.length;
  return { ...request, conflicts, count };
}

export { lastSegment };
