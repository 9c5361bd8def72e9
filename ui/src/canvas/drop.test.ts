import { describe, expect, it } from "vitest";
import { folderDrop, type DropNode } from "./drop";

const root: DropNode = { label: "素材", relPath: "" };
const dir = (relPath: string): DropNode => ({ label: relPath.split("/").pop()!, relPath });
const group: DropNode = { label: "图片" };
const file: DropNode = { label: "a.png" };
const REFUSAL = "不能把文件夹移动到它自己的子文件夹里（已取消）";

describe("folderDrop", () => {
  it.each([
    { name: "onto nothing", dragged: "a/b", hits: [], want: { kind: "none" } },
    { name: "onto a group or a file", dragged: "a/b", hits: [group, file], want: { kind: "none" } },
    { name: "onto its current parent", dragged: "a/b", hits: [dir("a")], want: { kind: "none" } },
    { name: "a top folder onto the root", dragged: "a", hits: [root], want: { kind: "none" } },
    { name: "onto itself", dragged: "a", hits: [dir("a")], want: { kind: "refuse", toast: REFUSAL } },
    { name: "onto its own sub-folder", dragged: "a", hits: [dir("a/b/c")], want: { kind: "refuse", toast: REFUSAL } },
    {
      name: "the first folder in list order wins over later ones",
      dragged: "a",
      hits: [file, dir("x/y"), dir("x")],
      want: { kind: "move", from: "a", to: "x/y" },
    },
    { name: "a deep folder onto the root", dragged: "a/b", hits: [root], want: { kind: "move", from: "a/b", to: "" } },
    { name: "a sibling whose name starts alike", dragged: "a", hits: [dir("ab")], want: { kind: "move", from: "a", to: "ab" } },
  ])("$name", ({ dragged, hits, want }) => {
    expect(folderDrop(dir(dragged), hits)).toMatchObject(want);
  });

  it.each([
    { target: dir("x/y"), body: "把「b」移动到「y」下？", path: "a/b → x/y/b。" },
    { target: root, body: "把「b」移动到「素材」下？", path: "a/b → b。" },
    { target: { label: "", relPath: "" }, body: "把「b」移动到「根目录」下？", path: "a/b → b。" },
  ])("asks to move b under $target.label", ({ target, body, path }) => {
    const drop = folderDrop(dir("a/b"), [target]);
    expect(drop.kind === "move" && [drop.body, drop.detail.includes(path)]).toEqual([body, true]);
  });
});
