// The page's own checks and texts of the folder dialog: the name rules it applies before a create
// or rename is sent (the back end checks again with its own messages), and which folders count as
// siblings.

import type { FolderEntry } from "../api/types";

export type FolderOpsMode = "create" | "rename" | "move";

export const folderOpsModes: Record<FolderOpsMode, { title: string; subtitle: string; submit: string }> = {
  create: { title: "新建文件夹", subtitle: "本地真实创建 · 建在当前选中位置下 · 列表与文件画布即时刷新", submit: "新建" },
  rename: { title: "重命名文件夹", subtitle: "磁盘文件夹与文件画布节点同步改名 · 标签随迁", submit: "重命名" },
  move: { title: "移动文件夹", subtitle: "选择新的上级文件夹 · 磁盘移动后节点层级同步", submit: "移动到此处" },
};

const MAX_UNITS = 120;
// A name is one directory entry: Linux file systems take at most 255 bytes of it.
const MAX_BYTES = 255;
const FORBIDDEN = new Set(["/", "\\", ":", "*", "?", '"', "<", ">", "|"]);
const utf8 = new TextEncoder();

/** The refusal of a name longer than a directory entry may be, or null; `noun` is 文件夹名 or 文件名. */
export function nameBytesRefusal(name: string, noun: string): string | null {
  const bytes = utf8.encode(name).length;
  return bytes > MAX_BYTES ? `${noun}太长（UTF-8 编码 ${bytes} 字节，文件系统最多 ${MAX_BYTES} 字节）` : null;
}

/** Null when the name may be used among these sibling names, else the message to show. */
export function validateFolderName(raw: string, siblings: readonly string[]): string | null {
  const name = raw.trim();
  if (name === "") return "文件夹名不能为空";
  if (name.length > MAX_UNITS) return `文件夹名太长（最多 ${MAX_UNITS} 个字符）`;
  const tooLong = nameBytesRefusal(name, "文件夹名");
  if (tooLong) return tooLong;
  if (name.startsWith(".")) return "文件夹名不能以 . 开头";
  for (const c of name) {
    if (FORBIDDEN.has(c)) return `文件夹名不能包含字符 ${c}`;
  }
  for (let i = 0; i < name.length; i++) {
    if (name.charCodeAt(i) < 0x20) return "文件夹名不能包含控制字符";
  }
  if (siblings.includes(name)) return `「${name}」已存在，请换一个名字`;
  return null;
}

/** The path without its last segment; the empty path for a top-level folder. */
export function parentPath(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

export function lastSegmentOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** The names of the folders directly inside `parent` (the root for the empty path). */
export function siblingNames(folders: readonly FolderEntry[], parent: string): string[] {
  const prefix = `${parent}/`;
  const out: string[] = [];
  for (const f of folders) {
    const direct =
      parent === ""
        ? f.depth === 1
        : f.rel_path.startsWith(prefix) && f.rel_path.length > prefix.length && !f.rel_path.slice(prefix.length).includes("/");
    if (direct) out.push(lastSegmentOf(f.rel_path));
  }
  return out;
}

/** Where a folder may be moved: every folder but itself and those inside it, in list order. */
export function moveTargets(folders: readonly FolderEntry[], moved: string): FolderEntry[] {
  return folders.filter((f) => f.rel_path !== moved && !f.rel_path.startsWith(`${moved}/`));
}

/** The part of a file name a rename selects: before the last ".", or all of it for ".env" or no dot. */
export function stemSelection(name: string): [number, number] {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? [0, name.length] : [0, dot];
}
