// What dropping a folder node onto the canvas asks for: nothing, a refusal, or a move to confirm.

import { folderMoveRefusal, parentPath } from "./tree";

export interface DropNode {
  label: string;
  /** Root and folder nodes only. */
  relPath?: string;
}

export type FolderDrop =
  | { kind: "none" }
  | { kind: "refuse"; toast: string }
  | { kind: "move"; from: string; to: string; body: string; detail: string };

/** `hits` are the nodes under the dropped one, in node-list order; the first folder or root wins. */
export function folderDrop(dragged: DropNode, hits: DropNode[]): FolderDrop {
  const from = dragged.relPath;
  const target = hits.find((n) => typeof n.relPath === "string");
  if (from === undefined || !target) return { kind: "none" };
  const to = target.relPath!;
  const refusal = folderMoveRefusal(from, to);
  if (refusal) return { kind: "refuse", toast: refusal };
  if (to === parentPath(from)) return { kind: "none" };
  const name = dragged.label;
  return {
    kind: "move",
    from,
    to,
    body: `把「${name}」移动到「${target.label || "根目录"}」下？`,
    detail: `磁盘上的文件夹会一起移动：${from} → ${to === "" ? name : `${to}/${name}`}。素材索引、标签与画布位置会同步迁移。`,
  };
}
