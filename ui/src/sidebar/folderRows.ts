// The sidebar's folder tree and filter counts, built from the folder list and the library's assets.

import type { AssetRecord } from "../api/types";
import { colorFamilies } from "../lib/colors";

export interface FolderTreeNode {
  name: string;
  path: string;
  count: number;
  children: FolderTreeNode[];
}

const zhCollator = new Intl.Collator("zh");

export function buildFolderTree(
  folders: readonly { rel_path: string }[],
  assets: readonly Pick<AssetRecord, "rel_path">[],
): FolderTreeNode[] {
  const roots: FolderTreeNode[] = [];
  const byPath = new Map<string, FolderTreeNode>();
  const walk = (parts: string[], add: number) => {
    let level = roots;
    let path = "";
    for (const part of parts) {
      path = path === "" ? part : `${path}/${part}`;
      let node = byPath.get(path);
      if (!node) {
        node = { name: part, path, count: 0, children: [] };
        byPath.set(path, node);
        level.push(node);
      }
      node.count += add;
      level = node.children;
    }
  };
  const split = (p: string) => p.split("/").filter((s) => s !== "");
  for (const f of folders) walk(split(f.rel_path), 0);
  // Assets are counted per folder first, so a big library walks each folder once, not each asset;
  // and a run of assets of one folder (a folder's files lie together in a list sorted by time) is
  // counted without cutting out each one's folder.
  const perFolder = new Map<string, number>();
  let folder = "";
  let run = 0;
  for (const a of assets) {
    const path = a.rel_path;
    const cut = path.lastIndexOf("/");
    if (cut <= 0) continue;
    if (run > 0 && cut === folder.length && path.startsWith(folder)) {
      run += 1;
      continue;
    }
    if (run > 0) perFolder.set(folder, (perFolder.get(folder) ?? 0) + run);
    folder = path.slice(0, cut);
    run = 1;
  }
  if (run > 0) perFolder.set(folder, (perFolder.get(folder) ?? 0) + run);
  for (const [folder, n] of perFolder) walk(split(folder), n);
  // Array.prototype.sort is stable: equal names keep the order they were made in.
  const sortLevel = (level: FolderTreeNode[]) => {
    level.sort((a, b) => zhCollator.compare(a.name, b.name));
    for (const n of level) sortLevel(n.children);
  };
  sortLevel(roots);
  return roots;
}

/** Kinds offered as sidebar entries, in order; image and video always show. */
export const SIDEBAR_KINDS = ["image", "video", "pdf", "doc", "audio", "psd", "raw", "other"] as const;
const ALWAYS_KINDS = new Set<string>(["image", "video"]);

export interface SidebarCounts {
  all: number;
  favorite: number;
  kinds: { kind: string; count: number }[];
  colors: { family: string; count: number }[];
}

export function sidebarCounts(assets: readonly Pick<AssetRecord, "favorite" | "kind" | "color_family">[]): SidebarCounts {
  let favorite = 0;
  const kinds = new Map<string, number>();
  const colors = new Map<string, number>();
  for (const a of assets) {
    if (a.favorite) favorite += 1;
    kinds.set(a.kind, (kinds.get(a.kind) ?? 0) + 1);
    if (a.color_family && a.color_family !== "unknown") colors.set(a.color_family, (colors.get(a.color_family) ?? 0) + 1);
  }
  return {
    all: assets.length,
    favorite,
    kinds: SIDEBAR_KINDS.filter((k) => ALWAYS_KINDS.has(k) || (kinds.get(k) ?? 0) > 0).map((kind) => ({
      kind,
      count: kinds.get(kind) ?? 0,
    })),
    colors: colorFamilies
      .filter((f) => (colors.get(f.key) ?? 0) > 0)
      .map((f) => ({ family: f.key, count: colors.get(f.key) ?? 0 })),
  };
}

/** A row of the drawn tree: a folder and how deep it sits. */
export interface FolderRow {
  node: FolderTreeNode;
  depth: number;
}

/** The rows a reader sees, top to bottom: every folder whose ancestors are all open. */
export function visibleFolderRows(roots: readonly FolderTreeNode[], collapsed: ReadonlySet<string>): FolderRow[] {
  const rows: FolderRow[] = [];
  const walk = (level: readonly FolderTreeNode[], depth: number) => {
    for (const node of level) {
      rows.push({ node, depth });
      if (node.children.length > 0 && !collapsed.has(node.path)) walk(node.children, depth + 1);
    }
  };
  walk(roots, 0);
  return rows;
}
