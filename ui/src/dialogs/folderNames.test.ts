import { describe, expect, it } from "vitest";
import type { FolderEntry } from "../api/types";
import { moveTargets, nameBytesRefusal, siblingNames, stemSelection, validateFolderName } from "./folderNames";

const folder = (rel_path: string): FolderEntry => ({
  rel_path,
  name: rel_path.slice(rel_path.lastIndexOf("/") + 1),
  depth: rel_path.split("/").length,
  has_children: false,
});

describe("validateFolderName", () => {
  const cases: [string, string, string[], string | null][] = [
    ["plain name", "客户交付", [], null],
    ["blanks around are trimmed", "  2026-01 拍摄  ", ["2026-01"], null],
    ["empty", "", [], "文件夹名不能为空"],
    ["blanks only", " \t ", [], "文件夹名不能为空"],
    ["120 latin characters", "a".repeat(120), [], null],
    ["121 characters", "a".repeat(121), [], "文件夹名太长（最多 120 个字符）"],
    ["a character outside the basic plane counts two", "😀".repeat(61), [], "文件夹名太长（最多 120 个字符）"],
    ["85 CJK characters fill 255 bytes", "图".repeat(85), [], null],
    ["86 CJK characters are over 255 bytes", "图".repeat(86), [], "文件夹名太长（UTF-8 编码 258 字节，文件系统最多 255 字节）"],
    ["leading dot", ".cache", [], "文件夹名不能以 . 开头"],
    ["the current folder", ".", [], "文件夹名不能以 . 开头"],
    ["the parent folder", "..", [], "文件夹名不能以 . 开头"],
    ["an inner dot is fine", "v1.2", [], null],
    ["slash", "a/b", [], "文件夹名不能包含字符 /"],
    ["backslash", "a\\b", [], "文件夹名不能包含字符 \\"],
    ["the first of : and * is named", "a:b*c", [], "文件夹名不能包含字符 :"],
    ["the first of * and : is named", "a*b:c", [], "文件夹名不能包含字符 *"],
    ["double quote", 'say "hi"', [], '文件夹名不能包含字符 "'],
    ["vertical bar", "a|b", [], "文件夹名不能包含字符 |"],
    ["control character", "a\u0001b", [], "文件夹名不能包含控制字符"],
    ["inner tab", "a\tb", [], "文件夹名不能包含控制字符"],
    ["sibling of the same name", "素材", ["素材", "其他"], "「素材」已存在，请换一个名字"],
    ["case differs from the sibling", "Photos", ["photos"], null],
  ];
  it.each(cases)("%s", (_, name, siblings, want) => {
    expect(validateFolderName(name, siblings)).toBe(want);
  });
});

describe("nameBytesRefusal", () => {
  it.each([
    ["a".repeat(255), null],
    ["图".repeat(85), null],
    ["图".repeat(84) + "ab.md", "文件名太长（UTF-8 编码 257 字节，文件系统最多 255 字节）"],
  ])("%#", (name, want) => {
    expect(nameBytesRefusal(name, "文件名")).toBe(want);
  });
});

describe("folder lists", () => {
  const folders = ["a", "a/b", "a/b/c", "a/d", "ab", "x"].map(folder);

  it.each([
    ["", ["a", "ab", "x"]],
    ["a", ["b", "d"]],
    ["a/b", ["c"]],
    ["x", []],
  ])("siblings under %j", (parent, want) => {
    expect(siblingNames(folders, parent)).toEqual(want);
  });

  it("a move offers neither the folder nor anything inside it", () => {
    expect(moveTargets(folders, "a").map((f) => f.rel_path)).toEqual(["ab", "x"]);
    expect(moveTargets(folders, "a/b").map((f) => f.rel_path)).toEqual(["a", "a/d", "ab", "x"]);
  });
});

describe("stemSelection", () => {
  it.each([
    ["report.final.pdf", [0, 12]],
    [".env", [0, 4]],
    ["README", [0, 6]],
    ["a.b", [0, 1]],
  ] as [string, [number, number]][])("%s", (name, want) => {
    expect(stemSelection(name)).toEqual(want);
  });
});
