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

/** Kinds offered as sidebar entries, in order; image and video always show. */
export const SIDEBAR_KINDS = ["image", "video", "pdf", "doc", "audio", "psd", "raw", "other"] as const;
const ALWAYS_KINDS = new Set<string>(["image", "video"]);

export interface SidebarCounts {
  all: number;
  favorite: number;
  kinds: { kind: string; count: number }[];
  colors: { family: string; count: number }[];
}

/** Assets per folder (the folder part of each path), counted one asset at a time. A run of assets
 * of one folder (a folder's files lie together in a list sorted by time) is counted without cutting
 * out each one's folder. */
class FolderTally {
  private readonly perFolder = new Map<string, number>();
  private folder = "";
  private run = 0;

  add(path: string): void {
    const cut = path.lastIndexOf("/");
    if (cut <= 0) return;
    if (this.run > 0 && cut === this.folder.length && path.startsWith(this.folder)) {
      this.run += 1;
      return;
    }
    this.flush();
    this.folder = path.slice(0, cut);
    this.run = 1;
  }

  result(): ReadonlyMap<string, number> {
    this.flush();
    return this.perFolder;
  }

  private flush() {
    if (this.run > 0) this.perFolder.set(this.folder, (this.perFolder.get(this.folder) ?? 0) + this.run);
    this.run = 0;
  }
}

type CountedAsset = Pick<AssetRecord, "favorite" | "kind" | "color_family">;

/** The sidebar's filter counts, taken one asset at a time. */
class CountTally {
  private all = 0;
  private favorite = 0;
  private readonly kinds = new Map<string, number>();
  private readonly colors = new Map<string, number>();

  get seen(): number {
    return this.all;
  }

  add(a: CountedAsset): void {
    this.all += 1;
    if (a.favorite) this.favorite += 1;
    this.kinds.set(a.kind, (this.kinds.get(a.kind) ?? 0) + 1);
    const family = a.color_family;
    if (family && family !== "unknown") this.colors.set(family, (this.colors.get(family) ?? 0) + 1);
  }

  result(): SidebarCounts {
    const { kinds, colors } = this;
    return {
      all: this.all,
      favorite: this.favorite,
      kinds: SIDEBAR_KINDS.filter((k) => ALWAYS_KINDS.has(k) || (kinds.get(k) ?? 0) > 0).map((kind) => ({
        kind,
        count: kinds.get(kind) ?? 0,
      })),
      colors: colorFamilies
        .filter((f) => (colors.get(f.key) ?? 0) > 0)
        .map((f) => ({ family: f.key, count: colors.get(f.key) ?? 0 })),
    };
  }
}

/** Both of a list's tallies, taken as its records are made while the list is still arriving,
 * where the page would otherwise wait for the rest of it. */
export class AssetTally {
  private readonly counts = new CountTally();
  private readonly folders = new FolderTally();
  readonly add = (a: CountedAsset & Pick<AssetRecord, "rel_path">): void => {
    this.counts.add(a);
    this.folders.add(a.rel_path);
  };
  /** Keeps the tally for `list`, the list it was taken of (when it saw every record), which is not
   * changed afterwards. */
  keepFor(list: readonly object[]): void {
    if (this.counts.seen === list.length) kept.set(list, this);
  }
  countResult(): SidebarCounts {
    return this.counts.result();
  }
  folderResult(): ReadonlyMap<string, number> {
    return this.folders.result();
  }
}
const kept = new WeakMap<readonly object[], AssetTally>();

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
  // Assets are counted per folder first, so a big library walks each folder once, not each asset.
  let perFolder = kept.get(assets)?.folderResult();
  if (!perFolder) {
    const tally = new FolderTally();
    for (const a of assets) tally.add(a.rel_path);
    perFolder = tally.result();
  }
  for (const [folder, n] of perFolder) walk(split(folder), n);
  // Array.prototype.sort is stable: equal names keep the order they were made in.
  const sortLevel = (level: FolderTreeNode[]) => {
    level.sort((a, b) => zhCollator.compare(a.name, b.name));
    for (const n of level) sortLevel(n.children);
  };
  sortLevel(roots);
  return roots;
}

export function sidebarCounts(assets: readonly CountedAsset[]): SidebarCounts {
  const taken = kept.get(assets);
  if (taken) return taken.countResult();
  const tally = new CountTally();
  for (const a of assets) tally.add(a);
  return tally.result();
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
