import { describe, expect, it } from "vitest";
import {
  compileRules,
  localMidnight,
  newRuleForm,
  readRule,
  readRuleSet,
  ruleSummary,
  writeRuleSet,
  type RuleForm,
} from "./smartRules";

const midnight = (y: number, m: number, d: number) => new Date(y, m - 1, d).getTime();

describe("a stored rule read into a form and written back", () => {
  // The rule as stored, and as the editor writes it again when nothing is edited.
  const cases: [string, unknown, unknown][] = [
    ["kinds", { field: "kind", op: "not_in", value: ["image", "video"] }, null],
    ["tags by name", { field: "tag", op: "has_all", value: ["客户", "A"] }, null],
    ["file name", { field: "name", op: "starts_with", value: "会议" }, null],
    ["days", { field: "mtime", op: "within_days", value: 7 }, null],
    ["a day count is made whole", { field: "date_added", op: "older_than", value: 2.9 }, { field: "date_added", op: "older_than", value: 2 }],
    ["local midnight", { field: "mtime", op: "gt", value: midnight(2024, 3, 5) }, null],
    ["a time inside a day goes to its midnight", { field: "mtime", op: "lt", value: midnight(2024, 3, 5) + 5e6 }, { field: "mtime", op: "lt", value: midnight(2024, 3, 5) }],
    ["size above", { field: "size", op: "gt", value: 1572864 }, null],
    ["size off the 0.01 MB grid is rounded", { field: "size", op: "lt", value: 1000000 }, { field: "size", op: "lt", value: Math.round(0.95 * 1048576) }],
    ["size range", { field: "size", op: "between", value: [1048576, 52428800] }, null],
    ["favourites", { field: "favorite", op: "eq", value: true }, null],
    ["untagged", { field: "untagged", op: "eq", value: true }, null],
  ];
  it.each(cases)("%s", (_, stored, written) => {
    const form = readRule(stored);
    expect(form).not.toBeNull();
    const compiled = compileRules([form!]);
    expect(compiled).toEqual({ ok: true, rules: [written ?? stored] });
  });

  it.each([
    ["an unknown field", { field: "colour", op: "eq", value: "red" }],
    ["an unknown operation", { field: "kind", op: "eq", value: ["image"] }],
    ["a kind value that is no list", { field: "kind", op: "in", value: "image" }],
    ["a name that is no text", { field: "name", op: "contains", value: 3 }],
    ["a date that is no number", { field: "mtime", op: "gt", value: "2024-03-05" }],
    ["a range of one member", { field: "size", op: "between", value: [1] }],
    ["favourites false, the opposite set", { field: "favorite", op: "eq", value: false }],
    ["a nested group", { match: "any", rules: [{ field: "favorite", op: "eq", value: true }] }],
    ["no object at all", 42],
  ])("%s is kept, not read", (_, stored) => {
    expect(readRule(stored)).toBeNull();
  });
});

describe("a stored rule set", () => {
  it("keeps what the forms cannot show, and the members it does not edit, unchanged and in order", () => {
    const nested = { match: "any", rules: [{ field: "kind", op: "in", value: ["pdf"] }] };
    const odd = { field: "size", op: "between", value: [5] };
    const stored = {
      rules: [nested, { field: "name", op: "contains", value: "海报" }, odd],
      match: "any",
      sort: { field: "name", dir: "asc" },
      enabled: true,
    };
    const set = readRuleSet(JSON.stringify(stored));
    expect(set.match).toBe("any");
    expect(set.forms.map((f) => f.field)).toEqual(["name"]);
    expect(set.kept).toEqual([nested, odd]);
    const compiled = compileRules(set.forms);
    if (!compiled.ok) throw new Error(compiled.error);
    const text = writeRuleSet(compiled.rules, set.kept, set.match, false, set.others);
    expect(text).toBe(
      JSON.stringify({
        rules: [{ field: "name", op: "contains", value: "海报" }, nested, odd],
        match: "any",
        enabled: false,
        sort: { field: "name", dir: "asc" },
      }),
    );
  });

  it.each(["not json", "[1,2]", "null"])("%j cannot be read", (text) => {
    expect(readRuleSet(text)).toMatchObject({ forms: [], kept: [], error: "原有规则格式无法解析，保存会按当前条件覆盖" });
  });

  it("a match other than any is all, and a set without rules has none", () => {
    expect(readRuleSet('{"match":"ANY"}')).toMatchObject({ match: "all", forms: [], kept: [], error: null });
  });
});

describe("compileRules", () => {
  const form = (field: RuleForm["field"], patch: Partial<RuleForm> = {}): RuleForm => ({ ...newRuleForm(field), ...patch });
  it.each([
    ["no kind chosen", [form("kind")], "第 1 条条件：请至少选择一个类型"],
    ["empty tag names only", [form("kind", { kinds: ["image"] }), form("tag", { tagNames: [""] })], "第 2 条条件：请至少选择一个标签"],
    ["blank keyword", [form("name", { text: "  " })], "第 1 条条件：请填写文件名关键词"],
    ["empty days", [form("mtime")], "第 1 条条件：请填写大于 0 的天数"],
    ["half a day is no day", [form("mtime", { days: "0.5" })], "第 1 条条件：请填写大于 0 的天数"],
    ["days that are no number", [form("date_added", { days: "7天" })], "第 1 条条件：请填写大于 0 的天数"],
    ["no date", [form("mtime", { op: "gt" })], "第 1 条条件：请选择日期"],
    ["a day that does not exist", [form("mtime", { op: "gt", date: "2024-02-30" })], "第 1 条条件：请选择日期"],
    ["size zero", [form("size", { mb: "0" })], "第 1 条条件：请填写大于 0 的大小（MB）"],
    ["range without an upper bound", [form("size", { op: "between", mb: "1" })], "第 1 条条件：请填写区间上限（MB）"],
    ["range upside down", [form("size", { op: "between", mb: "5", mb2: "2" })], "第 1 条条件：大小区间的上限不能小于下限"],
  ])("%s", (_, forms, error) => {
    expect(compileRules(forms)).toEqual({ ok: false, error });
  });

  it("writes trimmed text, whole days and bytes", () => {
    expect(
      compileRules([
        form("name", { text: " 海报 " }),
        form("mtime", { days: "2.9" }),
        form("size", { mb: "1.5" }),
        form("size", { op: "between", mb: "1", mb2: "1" }),
      ]),
    ).toEqual({
      ok: true,
      rules: [
        { field: "name", op: "contains", value: "海报" },
        { field: "mtime", op: "within_days", value: 2 },
        { field: "size", op: "gt", value: 1572864 },
        { field: "size", op: "between", value: [1048576, 1048576] },
      ],
    });
  });

  it("a date is local midnight of that day", () => {
    expect(localMidnight("2024-03-05")).toBe(midnight(2024, 3, 5));
    expect(localMidnight("2024-3-5")).toBeNull();
  });
});

describe("ruleSummary", () => {
  it.each([
    [{ field: "kind", op: "in", value: ["image", "code"] }, "属于 图片 / code"],
    [{ field: "kind", op: "not_in", value: ["pdf"] }, "不属于 PDF"],
    [{ field: "tag", op: "has_none", value: ["a", "b"] }, "不含 a / b"],
    [{ field: "name", op: "eq", value: "x" }, "文件名 完全等于关键词「x」"],
    [{ field: "size", op: "between", value: [1024, 1572864] }, "大小 1.0 KB – 1.5 MB"],
    [{ field: "size", op: "lt", value: 512 }, "大小 小于 512 B"],
    [{ field: "date_added", op: "older_than", value: 3 }, "添加于 3 天前"],
    [{ field: "mtime", op: "gt", value: midnight(2024, 3, 5) }, "修改时间 晚于 2024-03-05"],
    [{ field: "favorite", op: "eq", value: true }, "仅已收藏"],
    [{ field: "colour", op: "eq", value: "red" }, "colour eq"],
  ])("%j", (rule, want) => {
    expect(ruleSummary(rule)).toBe(want);
  });
});
