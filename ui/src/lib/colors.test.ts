import { describe, expect, it } from "vitest";
import { NEUTRAL_TAG_COLOR, chosenTagChipStyle, tagChipStyle, tagDotStyle } from "./colors";

// Stored texts that must never reach a style: each draws as a tag without colour.
const BAD_COLORS: (string | null | undefined)[] = [
  "#fff",
  "#ff880",
  "#ff88000",
  "ff8800",
  "#gg0000",
  " #ff8800",
  "#ff8800\n",
  "red",
  "#ff8800;background:url(x)",
  "",
  null,
  undefined,
];

describe("tag colours", () => {
  it("draws a chip with the colour plus 26 behind and 66 around, the neutral for a tag without one", () => {
    expect(tagChipStyle("#3ccf95")).toEqual({ background: "#3ccf9526", borderColor: "#3ccf9566", color: "var(--text)" });
    for (const bad of BAD_COLORS) {
      expect(tagChipStyle(bad)).toEqual({
        background: `${NEUTRAL_TAG_COLOR}26`,
        borderColor: `${NEUTRAL_TAG_COLOR}66`,
        color: "var(--text)",
      });
    }
    expect(NEUTRAL_TAG_COLOR).toBe("#96a08c");
  });

  it("tints a chosen filter chip only for a tag with a colour", () => {
    expect(chosenTagChipStyle("#3ccf95")).toEqual({
      background: "#3ccf952e",
      borderColor: "#3ccf95",
      color: "var(--text)",
      fontWeight: 700,
    });
    for (const bad of BAD_COLORS) expect(chosenTagChipStyle(bad)).toBeUndefined();
  });

  it("draws a dot in the colour, else in the place's fallback", () => {
    expect(tagDotStyle("#3ccf95")).toEqual({ background: "#3ccf95" });
    expect(tagDotStyle("#3ccf95); x: y")).toEqual({ background: "var(--accent)" });
    expect(tagDotStyle(null, NEUTRAL_TAG_COLOR)).toEqual({ background: NEUTRAL_TAG_COLOR });
  });
});
