// Where a moved folder node goes, how the view fits the area the floating panels leave free, and how
// large the node buttons stay on screen: pure figures for the canvas view.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

import { COLUMN } from "./tree";

const GAP_Y = 16;
// A folder's buttons stand above its top edge: they must not land on the node above either.
const STRIP = 16;
const TRIES = 400;

const overlaps = (a: Rect, b: Rect) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/**
 * A place in the column of `parent`'s children for a node of `size` that overlaps none of `others`
 * (the button strip above it included): level with the parent when free, else the nearest free slot
 * below or above it, alternately.
 */
export function freeSpotBeside(parent: Rect, size: { width: number; height: number }, others: readonly Rect[]) {
  const x = parent.x + COLUMN;
  const step = size.height + STRIP + GAP_Y;
  for (let i = 0; i < TRIES; i++) {
    const y = parent.y + (i === 0 ? 0 : Math.ceil(i / 2) * step * (i % 2 === 1 ? 1 : -1));
    const spot = { x, y: y - STRIP, width: size.width, height: size.height + STRIP };
    if (!others.some((o) => overlaps(spot, o))) return { x, y };
  }
  return { x, y: parent.y };
}

// The floating parts over the canvas frame: the detail panel on the
// right, the minimap in a bottom corner, the status box and the toolbar along the top.
const DETAIL_W = 352 + 16 + 12;
const MAP_W = 170 + 16;
const MAP_H = 120 + 16;
const TOP_BAR = 64;
const SHARE = 0.11; // each side's part of the fit padding 0.22

export interface FitPadding {
  top: `${number}px`;
  right: `${number}px`;
  bottom: `${number}px`;
  left: `${number}px`;
}

/**
 * The padding that fits the nodes into the part of a w × h frame that nothing floats over;
 * `topBar` is how far the boxes along the top reach down.
 */
export function freeAreaPadding(w: number, h: number, detailOpen: boolean, topBar = TOP_BAR): FitPadding {
  const px = (n: number) => `${Math.max(0, Math.round(n))}px` as const;
  let right = w * SHARE + (detailOpen ? DETAIL_W : 0);
  let bottom = h * SHARE;
  // The minimap costs a column or a row of the frame: whichever keeps more of it.
  const freeW = Math.max(1, w - right - w * SHARE);
  const freeH = Math.max(1, h - bottom - h * SHARE - topBar);
  if ((freeW - MAP_W) / freeW >= (freeH - MAP_H) / freeH) right += MAP_W;
  else bottom += MAP_H;
  return { top: px(h * SHARE + topBar), right: px(right), bottom: px(bottom), left: px(w * SHARE) };
}

const ACT_SIZE = 19;
const ACT_MIN_ON_SCREEN = 12;

/** How much a node's buttons grow so that they stay at least 12 px on screen at this zoom. */
export function actsScale(zoom: number): number {
  if (!(zoom > 0)) return 1;
  return Math.max(1, ACT_MIN_ON_SCREEN / (ACT_SIZE * zoom));
}
