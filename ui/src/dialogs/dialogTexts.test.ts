import { describe, expect, it } from "vitest";
import { tag } from "../../tests/fakeApi";
import { firstNames } from "./DropDialog";
import { newTagRefusal, smartFolderNote } from "./TagManagerDialog";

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

  it("a tag's delete names the smart folders whose rules, nested groups included, use it", () => {
    const folder = (name: string, rules: unknown) => ({
      id: name, name, icon: null, rules_json: typeof rules === "string" ? rules : JSON.stringify(rules),
      enabled: true, created_at: 0, updated_at: 0,
    });
    const folders = [
      folder("直接", { match: "all", rules: [{ field: "tag", op: "eq", value: "客户" }] }),
      folder("嵌套", { rules: [{ match: "any", rules: [{ field: "tag", op: "has_all", value: ["A", "客户"] }] }] }),
      folder("别名", { rules: [{ field: "name", op: "contains", value: "客户" }, { field: "tag", value: "客户A" }] }),
      folder("坏", "{"),
    ];
    expect(smartFolderNote(folders, "客户")).toBe("智能文件夹「直接」「嵌套」的规则用到了该标签，删除后这些规则将不再匹配它。");
    expect(smartFolderNote(folders, "无人用")).toBe("");
  });
});
