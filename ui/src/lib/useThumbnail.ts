// Binds a thumbnail to an asset: the recorded answer at once, else the lookup's answer once it
// comes, applied only while the screen still shows the same asset.

import { useEffect, useState } from "react";
import { convertFileSrc } from "../shell/shell";
import { recordedThumbnail, thumbnailFor, type ThumbSource } from "./thumbnails";

function toUrl(path: string | null | undefined): string | undefined {
  if (!path) return undefined;
  try {
    return convertFileSrc(path);
  } catch {
    return undefined;
  }
}

export interface ThumbnailLookup {
  url: string | undefined;
  /** The lookup has answered, also when the asset has no picture (url undefined). */
  settled: boolean;
}

function lookupOf(answer: string | null | undefined): ThumbnailLookup {
  return { url: toUrl(answer), settled: answer !== undefined };
}

export function useThumbnailLookup(asset: ThumbSource | null | undefined, enabled = true): ThumbnailLookup {
  const id = asset?.id;
  const size = asset?.size;
  const mtime = asset?.mtime;
  // Kept with the asset it belongs to: a card that goes on to draw another asset must not show
  // the last one's picture until its lookup answers.
  const recorded = (): ThumbnailLookup => (asset ? lookupOf(recordedThumbnail(asset)) : { url: undefined, settled: false });
  const [held, setHeld] = useState<{ id: string | undefined; lookup: ThumbnailLookup }>(() => ({ id, lookup: recorded() }));
  useEffect(() => {
    if (!id || !enabled) return;
    // Kept as it was when nothing changes, so a card is drawn again only for a new picture.
    const hold = (lookup: ThumbnailLookup) =>
      setHeld((prev) =>
        prev.id === id && prev.lookup.url === lookup.url && prev.lookup.settled === lookup.settled ? prev : { id, lookup },
      );
    const source = { id, size, mtime };
    const known = recordedThumbnail(source);
    if (known !== undefined) {
      hold(lookupOf(known));
      return;
    }
    hold({ url: undefined, settled: false });
    let current = true;
    void thumbnailFor(source).then((path) => {
      if (current) hold(lookupOf(path));
    });
    return () => {
      current = false;
    };
  }, [id, size, mtime, enabled]);
  return held.id === id ? held.lookup : recorded();
}

export function useThumbnail(asset: ThumbSource | null | undefined, enabled = true): string | undefined {
  return useThumbnailLookup(asset, enabled).url;
}
