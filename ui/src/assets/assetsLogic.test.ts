import { describe, expect, it } from "vitest";
import { asset } from "../../tests/fakeApi";
import { splitHighlight, searchTerms } from "./searchTerms";
import { arrowTarget, clickKind, columnsOf, rangeSelection } from "./selection";
import { searchFilterFor, searchPopoverPlace } from "./searchFilter";
import { gridColumns, rowWindow, slotCount } from "../lib/virtualRows";

const marked = (text: string, query: string) =>
  splitHighlight(text, searchTerms(query))
    .map((p) => (p.hit ? `[${p.text}]` : p.text))
    .join("");

describe("search highlight", () => {
  it.each([
    ["no terms leaves the text", "Poster.png", "   ", "Poster.png"],
    ["mixed case keeps the text's own case", "PosterPOSTERposter", "poSter", "[Poster][POSTER][poster]"],
    ["a paren is a plain character", "a(b)c", "(", "a[(]b)c"],
    ["brackets and a backslash are literal", "x[1]\\y", "[1] \\", "x[[1]][\\]y"],
    ["dot and star match only themselves", "a.b*cab", ". *", "a[.]b[*]cab"],
    ["a term of other characters matches nothing", "abc", "a.c", "abc"],
    ["CJK terms", "夏日海报-夏日.jpg", "夏日 海报", "[夏日][海报]-[夏日].jpg"],
    ["longer terms first", "abcab", "ab abc", "[abc][ab]"],
    ["a letter whose lower case is longer keeps offsets", "İstanbul-x", "x", "İstanbul-[x]"],
    ["German sharp s", "Straße.txt", "STRASSE ße", "Stra[ße].txt"],
  ])("%s", (_, text, query, want) => {
    expect(marked(text, query)).toBe(want);
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d", "e"].map((id) => asset(id));
  it.each([
    ["forward range", [], "b", "d", false, ["b", "c", "d"]],
    ["backward range keeps the anchor first", [], "d", "b", false, ["d", "c", "b"]],
    ["no anchor selects the target", ["x"], null, "c", false, ["c"]],
    ["an anchor not shown selects the target", [], "zz", "c", false, ["c"]],
    ["ctrl+shift adds the range", ["a", "e"], "b", "c", true, ["a", "e", "b", "c"]],
    ["a target not shown keeps the selection", ["a"], "a", "zz", false, ["a"]],
  ] as const)("%s", (_, selected, anchor, target, add, want) => {
    expect(rangeSelection(order, [...selected], anchor, target, add)).toEqual(want);
  });

  it.each([
    [{ ctrlKey: false, shiftKey: false }, "single"],
    [{ ctrlKey: true, shiftKey: false }, "toggle"],
    [{ ctrlKey: false, shiftKey: true }, "range"],
    [{ ctrlKey: true, shiftKey: true }, "range-add"],
    [{ ctrlKey: false, metaKey: true, shiftKey: false }, "single"],
  ])("click %o is %s", (e, want) => expect(clickKind(e)).toBe(want));

  it.each([
    ["first right from nothing selects the second", null, [], 1, 1],
    ["left from nothing stays on the first", null, [], -1, 0],
    ["from the detail asset", "c", ["a"], 1, 3],
    ["from the last selected", null, ["a", "d"], -2, 1],
    ["a detail asset not shown counts as the first", "zz", [], 3, 3],
    ["clamped at the end", "d", [], 10, 4],
  ] as const)("arrow: %s", (_, detail, selected, step, want) => {
    expect(arrowTarget(order, detail, [...selected], step)).toBe(want);
  });

  it.each([
    ["200px 200px 200px", 3],
    ["none", 1],
    ["", 1],
    ["180.5px", 1],
  ])("columns of %j", (template, want) => expect(columnsOf(template)).toBe(want));
});

describe("search filter rule", () => {
  it.each([
    ["empty while not a search changes nothing", { type: "kind", kind: "image" }, " ", [], [], null],
    ["empty while a search returns to all", { type: "search", query: "a", kinds: [], tagIds: [] }, "", [], [], { type: "all" }],
    ["text replaces a kind filter", { type: "kind", kind: "image" }, " 海报 ", [], [], { type: "search", query: "海报", kinds: [], tagIds: [] }],
    ["kinds alone make a search", { type: "all" }, "", ["video"], [], { type: "search", query: "", kinds: ["video"], tagIds: [] }],
  ] as const)("%s", (_, current, query, kinds, tagIds, want) => {
    expect(searchFilterFor(current as never, query, [...kinds], [...tagIds])).toEqual(want);
  });
});

describe("rows near the viewport", () => {
  it.each([
    ["top of a long list", 1000, 100, 0, 450, 2, { start: 0, end: 7, padTop: 0, padBottom: 99300 }],
    ["middle", 1000, 100, 50_000, 450, 2, { start: 498, end: 507, padTop: 49_800, padBottom: 49_300 }],
    ["bottom is clamped", 10, 100, 900, 450, 2, { start: 7, end: 10, padTop: 700, padBottom: 0 }],
    ["scrolled above the rows", 10, 100, -300, 200, 1, { start: 0, end: 1, padTop: 0, padBottom: 900 }],
    ["no rows", 0, 100, 0, 450, 2, { start: 0, end: 0, padTop: 0, padBottom: 0 }],
  ])("%s", (_, rows, stride, top, height, overscan, want) => {
    expect(rowWindow(rows, stride, top, height, overscan)).toEqual(want);
  });

  it.each([
    [1000, 200, 14, 4],
    [1000, 320, 14, 3],
    [100, 200, 14, 1],
    [214 * 3 - 14, 200, 14, 3],
  ])("width %d with min %d gives %d columns", (width, min, gap, want) => expect(gridColumns(width, min, gap)).toBe(want));

  it("names every drawn place by its own card wherever the window stands", () => {
    for (const [stride, height, overscan, columns] of [
      [100, 450, 2, 4],
      [97, 1000, 3, 5],
      [54, 300, 0, 1],
      [300, 100, 1, 2],
    ]) {
      const slots = slotCount(stride, height, overscan, columns);
      for (let top = -stride; top < 60 * stride; top += stride / 7) {
        const win = rowWindow(100, stride, top, height, overscan);
        const cards = new Set<number>();
        for (let i = win.start * columns; i < win.end * columns; i++) cards.add(i % slots);
        expect(cards.size, `stride ${stride} top ${top}`).toBe((win.end - win.start) * columns);
      }
    }
  });
});

describe("the search pop-over's place in the window", () => {
  // field left, right, below, panel left, window width, height -> left, top, width
  it.each([
    ["right-aligned over a wide panel", [900, 1200, 150, 280], 1920, 1080, [820, 158, 380]],
    ["left-aligned when right-aligning leaves the panel", [310, 494, 150, 262], 1440, 900, [310, 158, 380]],
    ["pushed back inside the window's right edge", [900, 1100, 150, 280], 1080, 680, [692, 158, 380]],
    ["narrower than 90% of a tiny window", [10, 200, 60, 0], 300, 400, [10, 68, 270]],
    ["below the search summary", [310, 494, 190, 262], 1440, 900, [310, 198, 380]],
  ] as const)("%s", (_, [left, right, below, panelLeft], w, h, [wantLeft, wantTop, wantWidth]) => {
    const p = searchPopoverPlace({ left, right, below, panelLeft }, w, h);
    expect([p.left, p.top, p.width]).toEqual([wantLeft, wantTop, wantWidth]);
    expect(p.left + p.width).toBeLessThanOrEqual(w);
    expect(p.maxHeight).toBe(h - wantTop - 8);
  });
});
