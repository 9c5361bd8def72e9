// Which list the lightbox steps through and where the shown asset stands in it.

export interface LightboxNav<T extends { id: string }> {
  list: readonly T[];
  /** The index of the shown asset, or -1 when it is in neither list. */
  position: number;
}

/** The shown list when it holds the asset (as filtered and sorted), else every asset when that does. */
export function lightboxNav<T extends { id: string }>(id: string | null, assets: readonly T[], allAssets: readonly T[]): LightboxNav<T> {
  if (id == null) return { list: assets, position: -1 };
  const inShown = assets.findIndex((a) => a.id === id);
  if (inShown >= 0) return { list: assets, position: inShown };
  const inAll = allAssets.findIndex((a) => a.id === id);
  if (inAll >= 0) return { list: allAssets, position: inAll };
  return { list: assets, position: -1 };
}

/** The id one step away, or null past either end or without a position. */
export function stepId<T extends { id: string }>(nav: LightboxNav<T>, delta: -1 | 1): string | null {
  if (nav.position < 0) return null;
  const next = nav.position + delta;
  return next >= 0 && next < nav.list.length ? nav.list[next].id : null;
}
