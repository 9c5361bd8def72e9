import { describe, expect, it } from "vitest";
import { tag } from "../../tests/fakeApi";
import { firstNames } from "./DropDialog";
import { newTagRefusal } from "./TagManagerDialog";

describe("dialog texts", () => {
  it.each([
    [["a.png"], "a.png"],
    [["a", "b", "c"], "a、b、c"],
    [["a", "b", "c", "d", "e"], "a、b、c 等"],
  ])("conflict names %j", (names, want) => {
    expect(firstNames(names)).toBe(want);
  });

  const tags = [tag("t1", "客户"), tag("t2", "Draft")];
  it.each([
    ["a new name", "项目", null],
    ["a comma", "a,b", "标签名不能包含逗号"],
    ["an existing name", "客户", "标签「客户」已存在"],
    ["another letter case goes to the back end", "draft", null],
  ])("new tag: %s", (_, name, want) => {
    expect(newTagRefusal(name, tags)).toBe(want);
  });
});
