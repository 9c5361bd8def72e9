import { describe, expect, it } from "vitest";
import { CaseLog, nameSuffix } from "./record";

describe("nameSuffix", () => {
  it.each([
    [0, "0"],
    [35, "z"],
    [36 ** 4 - 1, "zzzz"],
    [36 ** 4, "0000"],
    [1767225600123, (1767225600123).toString(36).slice(-4)],
    [1767225600123.9, (1767225600123).toString(36).slice(-4)],
  ])("%s ms -> %s", (ms, want) => {
    expect(nameSuffix(ms)).toBe(want);
  });

  it("differs a millisecond later", () => {
    expect(nameSuffix(1767225600124)).not.toBe(nameSuffix(1767225600123));
  });
});

describe("CaseLog", () => {
  it("keeps the order, traces each record and counts the result", () => {
    const traced: string[] = [];
    const log = new CaseLog((m) => traced.push(m));
    log.record("a", true, "one");
    log.record("b", false, "two");
    log.record("c", true, "three");
    expect(traced).toEqual(["case:a:true", "case:b:false", "case:c:true"]);
    expect(log.result(new Date(Date.UTC(2026, 11, 31, 14, 5, 6, 7)))).toEqual({
      total: 3,
      passed: 2,
      failed: 1,
      at: "2026-12-31T14:05:06.007Z",
      cases: [
        { id: "a", ok: true, detail: "one" },
        { id: "b", ok: false, detail: "two" },
        { id: "c", ok: true, detail: "three" },
      ],
    });
  });

  it("fails only the cases of a stopped block that have no record yet", () => {
    const log = new CaseLog();
    log.record("first", true, "done");
    log.failMissing(["first", "second", "third"], "未找到搜索框");
    expect(log.cases).toEqual([
      { id: "first", ok: true, detail: "done" },
      { id: "second", ok: false, detail: "未找到搜索框" },
      { id: "third", ok: false, detail: "未找到搜索框" },
    ]);
  });

  it("an empty run has nothing passed and nothing failed", () => {
    expect(new CaseLog().result(new Date(0))).toMatchObject({ total: 0, passed: 0, failed: 0, cases: [] });
  });

  it("a throwing trace loses the line, not the record", () => {
    const log = new CaseLog(() => {
      throw new Error("bridge gone");
    });
    log.record("a", true, "x");
    expect(log.cases).toHaveLength(1);
  });
});
