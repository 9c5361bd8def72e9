import { describe, expect, it } from "vitest";
import { lightboxNav, stepId } from "./lightboxNav";

const list = (...ids: string[]) => ids.map((id) => ({ id }));

describe("lightbox navigation", () => {
  const shown = list("b", "c");
  const all = list("a", "b", "c");

  it.each([
    ["in the shown list", "c", shown, 1],
    ["filtered out but loaded", "a", all, 0],
    ["gone", "z", shown, -1],
    ["none", null, shown, -1],
  ])("steps through the right list for an asset %s", (_, id, expectedList, position) => {
    const nav = lightboxNav(id, shown, all);
    expect(nav.list).toBe(expectedList);
    expect(nav.position).toBe(position);
  });

  it("does nothing past either end or without a position", () => {
    expect(stepId(lightboxNav("b", shown, all), -1)).toBeNull();
    expect(stepId(lightboxNav("b", shown, all), 1)).toBe("c");
    expect(stepId(lightboxNav("c", shown, all), 1)).toBeNull();
    expect(stepId(lightboxNav("c", shown, all), -1)).toBe("b");
    expect(stepId(lightboxNav("z", shown, all), 1)).toBeNull();
  });
});
