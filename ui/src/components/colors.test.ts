import { describe, expect, it } from "vitest";
import { DEFAULT_TAG_COLOR, parseHexColor, tagColor, tagColorAlpha } from "./colors";

describe("tag colours", () => {
  it.each([
    ["#ff8800", { r: 255, g: 136, b: 0 }],
    ["#00AAFF", { r: 0, g: 170, b: 255 }],
    ["#000000", { r: 0, g: 0, b: 0 }],
    ["#fff", null],
    ["#ff880", null],
    ["#ff88000", null],
    ["ff8800", null],
    ["#gg0000", null],
    [" #ff8800", null],
    ["#ff8800\n", null],
    ["red", null],
    ["#ff8800;background:url(x)", null],
    ["", null],
    [null, null],
    [undefined, null],
    [0xff8800, null],
  ])("parses %j", (text, want) => {
    expect(parseHexColor(text)).toEqual(want);
  });

  it("draws the default for anything that is not #rrggbb, and never echoes the stored text", () => {
    expect(tagColor("#3ccf95")).toBe("rgb(60, 207, 149)");
    for (const bad of ["blue", "#abc", "#3ccf95); x: y", null]) {
      expect(tagColor(bad)).toBe(DEFAULT_TAG_COLOR);
      expect(tagColorAlpha(bad, 0.2)).not.toContain(String(bad));
    }
  });

  it.each([
    ["#3ccf95", 0.12, "rgba(60, 207, 149, 0.12)"],
    ["#3ccf95", 2, "rgba(60, 207, 149, 1)"],
    ["#3ccf95", -1, "rgba(60, 207, 149, 0)"],
    ["#3ccf95", Number.NaN, "rgba(60, 207, 149, 1)"],
    ["nope", 0.3, `color-mix(in srgb, ${DEFAULT_TAG_COLOR} 30%, transparent)`],
  ])("translucent %s at %s", (text, alpha, want) => {
    expect(tagColorAlpha(text, alpha)).toBe(want);
  });
});
