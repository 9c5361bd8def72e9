import { describe, expect, it } from "vitest";
import { toastBottom, type Box } from "./toastPlace";

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });

describe("the toast's place", () => {
  // A 40 px toast 24 px above the bottom of a 680 px window, centred.
  const toast = box(400, 616, 680, 656);
  it.each([
    ["nothing in the way", [], 24],
    ["a pop-over beside it", [box(0, 500, 300, 660)], 24],
    ["just above a pop-over's foot", [box(330, 400, 750, 640)], 680 - 400 + 12],
    ["above the higher of two", [box(330, 400, 750, 640), box(380, 300, 700, 420)], 680 - 300 + 12],
    ["at the top over a dialog that fills the height", [box(100, 40, 980, 640)], null],
  ] as [string, Box[], number | null][])("%s", (_, obstacles, want) => {
    expect(toastBottom(toast, obstacles, 680, 24)).toBe(want);
  });
});
