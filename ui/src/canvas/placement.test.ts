import { describe, expect, it } from "vitest";
import { actsScale, freeAreaPadding, freeSpotBeside } from "./placement";

const rect = (x: number, y: number, width = 200, height = 50) => ({ x, y, width, height });

describe("a moved folder's place beside its new parent", () => {
  const parent = rect(0, 100);
  const size = { width: 200, height: 50 };
  it.each([
    ["level with the parent when that is free", [], { x: 330, y: 100 }],
    ["below a sibling that stands level", [rect(330, 100)], { x: 330, y: 182 }],
    ["above when below is taken too", [rect(330, 100), rect(330, 182)], { x: 330, y: 18 }],
    ["clear of the node above, buttons included", [rect(330, 60)], { x: 330, y: 182 }],
    ["the nearest free slot past a column of siblings", [rect(330, 34, 200, 200)], { x: 330, y: 264 }],
  ] as const)("%s", (_, others, want) => {
    expect(freeSpotBeside(parent, size, others)).toEqual(want);
  });
});

describe("fitting into the free part of the frame", () => {
  it("leaves the detail panel's column and the minimap out of a wide frame", () => {
    expect(freeAreaPadding(1600, 800, true)).toEqual({ top: "152px", right: "742px", bottom: "88px", left: "176px" });
  });
  it("gives up a row for the minimap when that keeps more of a narrow frame", () => {
    expect(freeAreaPadding(700, 900, true)).toEqual({ top: "163px", right: "457px", bottom: "235px", left: "77px" });
  });
});

describe("node buttons on screen", () => {
  it.each([
    [1, 1],
    [1.8, 1],
    [0.3, 12 / (19 * 0.3)],
    [0, 1],
  ])("at zoom %s they scale by %s", (zoom, want) => {
    expect(actsScale(zoom)).toBeCloseTo(want, 6);
  });
});
