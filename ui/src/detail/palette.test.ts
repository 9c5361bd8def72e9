import { describe, expect, it } from "vitest";
import { analysePixels } from "./palette";

type Px = [number, number, number, number?];
const pixels = (...runs: [Px, number][]) => {
  const out: number[] = [];
  for (const [[r, g, b, a = 255], n] of runs) for (let i = 0; i < n; i++) out.push(r, g, b, a);
  return out;
};

describe("palette analysis", () => {
  it.each([
    ["transparent", pixels([[200, 30, 30, 0], 100])],
    ["nearly transparent", pixels([[200, 30, 30, 179], 100])],
    ["pure white", pixels([[255, 255, 255], 100])],
    ["near white", pixels([[250, 240, 238], 100])],
    ["pure black", pixels([[0, 0, 0], 100])],
    ["near black", pixels([[15, 10, 12], 100])],
  ])("finds no colour in a %s picture", (_, data) => {
    expect(analysePixels(data)).toEqual([]);
  });

  it("keeps colours just past the white and black limits", () => {
    expect(analysePixels(pixels([[16, 0, 0], 3], [[247, 236, 236], 2]))).toEqual(["#100000", "#F7ECEC"]);
  });

  it("gives two close colours one swatch, the one with more pixels", () => {
    expect(analysePixels(pixels([[100, 100, 100], 3], [[120, 120, 120], 5]))).toEqual(["#787878"]);
  });

  it("orders by pixel count, keeps the first met on a tie, and averages a bucket", () => {
    const data = pixels([[0, 200, 0], 2], [[200, 0, 0], 2], [[0, 0, 200], 3], [[0, 0, 201], 1]);
    expect(analysePixels(data)).toEqual(["#0000C8", "#00C800", "#C80000"]);
    expect(analysePixels(pixels([[32, 64, 96], 1], [[47, 79, 111], 1]))).toEqual(["#284868"]);
  });

  it("never gives more than six colours", () => {
    const runs: [Px, number][] = [];
    for (let i = 0; i < 10; i++) runs.push([[i * 25, 255 - i * 25, (i * 80) % 256], 10 - i]);
    const colours = analysePixels(pixels(...runs));
    expect(colours).toHaveLength(6);
    for (const c of colours) expect(c).toMatch(/^#[0-9A-F]{6}$/);
  });
});
