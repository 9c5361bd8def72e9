// Rows near the viewport for a long grid or list: the window of rows to draw, and the padding that
// stands in for the rows above and below it.

export interface RowWindow {
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
}

/**
 * Rows [start, end) of `rows` that meet the viewport (`top`..`top + height`, measured from the first
 * row's top), plus `overscan` rows either side. `stride` is a row's height plus the gap below it.
 */
export function rowWindow(rows: number, stride: number, top: number, height: number, overscan: number): RowWindow {
  if (rows <= 0 || stride <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const first = Math.floor(Math.max(0, top) / stride);
  const last = Math.ceil(Math.max(0, top + height) / stride);
  const start = Math.min(rows, Math.max(0, first - overscan));
  const end = Math.min(rows, Math.max(start, last + overscan));
  return { start, end, padTop: start * stride, padBottom: (rows - end) * stride };
}

/** Columns of a grid that fills `width` with columns of at least `min`, `gap` apart. */
export function gridColumns(width: number, min: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (min + gap)));
}

/**
 * How many cards a window of `rowWindow` can ever hold for this viewport: the place of an asset
 * modulo it names the card that draws the asset. A card scrolled out then draws the one scrolled
 * in, so scrolling updates cards rather than making new ones for every row.
 */
export function slotCount(stride: number, height: number, overscan: number, columns: number): number {
  const rows = stride > 0 ? Math.ceil(Math.max(0, height) / stride) + 2 + 2 * overscan : 1;
  return rows * Math.max(1, columns);
}
