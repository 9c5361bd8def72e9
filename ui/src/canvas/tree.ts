// The library as a tree for the canvas: node keys, the tree of folders, kind groups and files, and
// its left-to-right layout. Pure, so the canvas view only decides when to run them.

import type { AssetRecord, CanvasNodeState, LibraryRecord } from "../api/types";
import { kindLabel } from "../lib/kinds";
import { compareNames, nameComparer } from "../lib/nameOrder";

export type CanvasNodeKind = "root" | "folder" | "group" | "asset";

export interface CanvasTreeNode {
  key: string;
  label: string;
  kind: CanvasNodeKind;
  /** The folder the node stands for ("" for the root); a group's folder; absent for an asset. */
  path?: string;
  groupKind?: string;
  asset?: AssetRecord;
  children: CanvasTreeNode[];
}

export interface CanvasPoint {
  x: number;
  y: number;
}

export interface CanvasLayout {
  /** Top-left corners, each node after all its descendants. */
  positions: Map<string, CanvasPoint>;
  edges: { source: string; target: string }[];
  nodes: Map<string, CanvasTreeNode>;
}

export const NODE_SIZE: Record<CanvasNodeKind, { width: number; height: number }> = {
  root: { width: 230, height: 66 },
  folder: { width: 200, height: 44 },
  group: { width: 130, height: 34 },
  asset: { width: 252, height: 46 },
};

/** The distance between the left edges of a node's column and its children's. */
export const COLUMN = 330;
const KIND_ORDER = ["image", "video", "doc", "pdf", "audio", "psd", "raw", "font", "other"];
/** Folders with at least this many files show them in one group per kind. */
const GROUP_FROM = 4;

export const ROOT_KEY = "root";
export const folderKey = (path: string) => `dir:${path}`;
export const groupKey = (path: string, kind: string) => `grp:${path}|${kind}`;
export const assetKey = (id: string) => `asset:${id}`;

interface FolderRecord {
  name: string;
  path: string;
  subs: Map<string, FolderRecord>;
  files: AssetRecord[];
}

function ensureFolder(root: FolderRecord, byPath: Map<string, FolderRecord>, relPath: string): FolderRecord {
  const known = byPath.get(relPath);
  if (known) return known;
  let at = root;
  let path = "";
  for (const segment of relPath.split("/")) {
    path = path === "" ? segment : `${path}/${segment}`;
    let next = at.subs.get(segment);
    if (!next) {
      next = { name: segment, path, subs: new Map(), files: [] };
      at.subs.set(segment, next);
      byPath.set(path, next);
    }
    at = next;
  }
  return at;
}

function sortedByName<T>(items: T[], name: (item: T) => string): T[] {
  if (items.length < 2) return items.slice();
  if (items.length <= 32) return items.slice().sort((a, b) => compareNames(name(a), name(b)));
  const cmp = nameComparer(items.map(name));
  const order = items.map((_, i) => i);
  order.sort(cmp);
  return order.map((i) => items[i]);
}

function kindRank(kind: string): number {
  const i = KIND_ORDER.indexOf(kind);
  return i < 0 ? KIND_ORDER.length : i;
}

function assetNode(a: AssetRecord): CanvasTreeNode {
  return { key: assetKey(a.id), label: a.name, kind: "asset", asset: a, children: [] };
}

// A group's files are sorted when something first reads its children, so a large library pays
// for the name order only of the groups it shows.
const groupFiles = new WeakMap<CanvasTreeNode, AssetRecord[]>();

function groupNode(path: string, kind: string, files: AssetRecord[]): CanvasTreeNode {
  let children: CanvasTreeNode[] | null = null;
  const node: CanvasTreeNode = {
    key: groupKey(path, kind),
    label: kindLabel(kind),
    kind: "group",
    path,
    groupKind: kind,
    get children() {
      children ??= sortedByName(files, (a) => a.name).map(assetNode);
      return children;
    },
  };
  groupFiles.set(node, files);
  return node;
}

/** The number of children, without sorting a group that nothing has shown yet. */
export function childCount(node: CanvasTreeNode): number {
  return groupFiles.get(node)?.length ?? node.children.length;
}

function fileChildren(folder: FolderRecord): CanvasTreeNode[] {
  if (folder.files.length < GROUP_FROM) return sortedByName(folder.files, (a) => a.name).map(assetNode);
  // Groups in the fixed kind order; other kinds after them in the order their first file comes.
  const groups = new Map<string, AssetRecord[]>();
  for (const a of folder.files) {
    const list = groups.get(a.kind);
    if (list) list.push(a);
    else groups.set(a.kind, [a]);
  }
  const first = new Map<string, string>();
  for (const [kind, files] of groups) {
    if (kindRank(kind) < KIND_ORDER.length) continue;
    let least = files[0].name;
    for (const f of files) if (compareNames(f.name, least) < 0) least = f.name;
    first.set(kind, least);
  }
  const kinds = [...groups.keys()];
  kinds.sort((a, b) => kindRank(a) - kindRank(b) || compareNames(first.get(a) ?? "", first.get(b) ?? ""));
  return kinds.map((kind) => groupNode(folder.path, kind, groups.get(kind)!));
}

function toNode(folder: FolderRecord, isRoot: boolean): CanvasTreeNode {
  const subs = sortedByName([...folder.subs.values()], (f) => f.name);
  return {
    key: isRoot ? ROOT_KEY : folderKey(folder.path),
    label: folder.name,
    kind: isRoot ? "root" : "folder",
    path: folder.path,
    children: [...subs.map((f) => toNode(f, false)), ...fileChildren(folder)],
  };
}

export function buildCanvasTree(
  library: Pick<LibraryRecord, "name">,
  assets: AssetRecord[],
  folders: { rel_path: string }[],
): CanvasTreeNode {
  const root: FolderRecord = { name: library.name, path: "", subs: new Map(), files: [] };
  const byPath = new Map<string, FolderRecord>([["", root]]);
  for (const f of folders) ensureFolder(root, byPath, f.rel_path);
  // Files come in runs of one folder: a file of the last file's folder is told by its path alone,
  // without cutting out its folder, which on a large library is a string made for every file.
  let last: FolderRecord | null = null;
  for (const a of assets) {
    const path = a.rel_path;
    const cut = path.lastIndexOf("/");
    if (last === null || cut !== last.path.length || (cut > 0 && !path.startsWith(last.path))) {
      last = ensureFolder(root, byPath, cut < 0 ? "" : path.slice(0, cut));
    }
    last.files.push(a);
  }
  return toNode(root, true);
}

export function countSubtreeAssets(node: CanvasTreeNode): number {
  if (node.kind === "asset") return 1;
  if (node.kind === "group") return childCount(node);
  let n = 0;
  for (const c of node.children) n += countSubtreeAssets(c);
  return n;
}

/** Asset counts of every node below and including `root`, in one walk. */
export function subtreeTotals(root: CanvasTreeNode): Map<string, number> {
  const totals = new Map<string, number>();
  const walk = (node: CanvasTreeNode): number => {
    if (node.kind === "asset") return 1;
    if (node.kind === "group") {
      totals.set(node.key, childCount(node));
      return childCount(node);
    }
    let n = 0;
    for (const c of node.children) n += walk(c);
    totals.set(node.key, n);
    return n;
  };
  walk(root);
  return totals;
}

export function collapsedKeys(states: Record<string, CanvasNodeState>): Set<string> {
  const keys = new Set<string>();
  for (const [key, s] of Object.entries(states)) if (s.collapsed) keys.add(key);
  return keys;
}

/**
 * The keys drawn collapsed: the saved ones, and on a large library the ones that start collapsed.
 * When the whole tree is more than `budget` nodes, folders deeper than the levels that fit the
 * budget start collapsed, and so does a kind group too large to show, unless `expanded` (what the
 * user opened) holds them. A small library opens whole.
 */
export function effectiveCollapsed(
  root: CanvasTreeNode,
  saved: Set<string>,
  expanded: ReadonlySet<string>,
  budget: number,
): Set<string> {
  // Nodes shown when the folders of depth < d are open, per d.
  const perDepth: number[] = [];
  let total = 1;
  const walk = (node: CanvasTreeNode, depth: number) => {
    let cost = node.children.length;
    for (const c of node.children) if (c.kind === "group") cost += childCount(c);
    perDepth[depth] = (perDepth[depth] ?? 0) + cost;
    total += cost;
    for (const c of node.children) if (c.kind === "folder") walk(c, depth + 1);
  };
  walk(root, 0);
  if (total <= budget) return saved;
  const collapsed = new Set(saved);
  let open = 1; // folders of depth < open start expanded
  let shown = 1 + perDepth[0];
  while (open < perDepth.length && shown + perDepth[open] <= budget) shown += perDepth[open++];
  const mark = (node: CanvasTreeNode, depth: number) => {
    const tooDeep = node.kind === "folder" && depth >= open;
    const tooBig = node.kind === "group" && childCount(node) > budget / 2;
    if ((tooDeep || tooBig) && !expanded.has(node.key)) collapsed.add(node.key);
    if (node.kind !== "group") for (const c of node.children) if (c.kind !== "asset") mark(c, depth + 1);
  };
  mark(root, 0);
  return collapsed;
}

export function layoutCanvasTree(root: CanvasTreeNode, collapsed: Set<string>): CanvasLayout {
  const positions = new Map<string, CanvasPoint>();
  const edges: { source: string; target: string }[] = [];
  const nodes = new Map<string, CanvasTreeNode>();
  let cursor = 0;
  // Answers the node's vertical centre.
  const place = (node: CanvasTreeNode, depth: number): number => {
    nodes.set(node.key, node);
    const { height } = NODE_SIZE[node.kind];
    const visible = collapsed.has(node.key) ? [] : node.children;
    let centre: number;
    if (visible.length === 0) {
      centre = cursor + height / 2;
      cursor += height + (node.kind === "asset" ? 10 : 16);
    } else {
      let first = 0;
      let last = 0;
      visible.forEach((child, i) => {
        edges.push({ source: node.key, target: child.key });
        const c = place(child, depth + 1);
        if (i === 0) first = c;
        last = c;
      });
      centre = (first + last) / 2;
    }
    positions.set(node.key, { x: depth * COLUMN, y: centre - height / 2 });
    return centre;
  };
  place(root, 0);
  return { positions, edges, nodes };
}

/** A saved coordinate wins over the computed one, each on its own. */
export function placedPosition(computed: CanvasPoint, saved: CanvasNodeState | undefined): CanvasPoint {
  return {
    x: saved?.x != null && Number.isFinite(saved.x) ? saved.x : computed.x,
    y: saved?.y != null && Number.isFinite(saved.y) ? saved.y : computed.y,
  };
}
