import { describe, expect, it, vi } from "vitest";
import { asset, tag } from "../../tests/fakeApi";
import { tagForName, tagHaves } from "./BatchBar";

describe("batch tags", () => {
  it("counts the selected records carrying each tag; ids without a record are not counted", () => {
    const red = tag("t1", "红");
    const all = [asset("a", { tags: [red] }), asset("b", { tags: [] }), asset("c", { tags: [red] })];
    const { n, have } = tagHaves(["a", "b", "gone"], all);
    expect(n).toBe(2);
    expect(have.get("t1")).toBe(1);
  });

  it.each([
    ["empty text asks nothing", "   ", null, 0, null],
    ["a comma is refused before any command", "a,b", null, 0, "标签名不能包含逗号"],
    ["an existing name (exact case) is reused", " 红 ", "t1", 0, null],
    ["another case makes a new tag", "Red", "new", 1, null],
    ["a failed creation adds nothing", "新", null, 1, null],
  ])("%s", async (_, text, wantId, creates, wantToast) => {
    const tags = [tag("t1", "红"), tag("t2", "red")];
    const createTag = vi.fn(async (name: string) => (name === "新" ? null : tag("new", name)));
    const toast = vi.fn();
    const got = await tagForName(text, tags, createTag, toast);
    expect(got?.id ?? null).toBe(wantId);
    expect(createTag).toHaveBeenCalledTimes(creates);
    if (wantToast) expect(toast).toHaveBeenCalledWith(wantToast);
    else expect(toast).not.toHaveBeenCalled();
  });
});
