// Where the toast goes so that it never lies over the foot of an open pop-over or dialog: its own
// place above the window's bottom when that is free, else just above what it would cover, else at
// the window's top.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const GAP = 12;
const EDGE = 8;

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/** The toast's distance from the window's bottom, or null when it goes to the top. */
export function toastBottom(toast: Box, obstacles: readonly Box[], viewH: number, bottom: number): number | null {
  const height = toast.bottom - toast.top;
  // Copied member by member: a DOMRect's sides are getters, which a spread would lose.
  let place: Box = { left: toast.left, top: toast.top, right: toast.right, bottom: toast.bottom };
  for (let round = 0; round <= obstacles.length; round++) {
    const hit = obstacles.filter((o) => overlaps(place, o));
    if (hit.length === 0) return viewH - place.bottom;
    const top = Math.min(...hit.map((o) => o.top)) - GAP - height;
    if (top < EDGE) return null;
    place = { ...place, top, bottom: top + height };
  }
  return bottom;
}
