// The file-source URL of each GIF, asked once per asset when its card first becomes active and kept
// for the page's lifetime. A failure leaves the thumbnail in place.

import { useEffect, useState } from "react";
import { api } from "../api/client";
import { convertFileSrc } from "../shell/shell";

const urls = new Map<string, string>();
const asked = new Set<string>();

export function useGifUrl(id: string, isGif: boolean, active: boolean): string | undefined {
  // Kept with its asset, for a card that goes on to draw another one.
  const [held, setHeld] = useState<{ id: string; url: string | undefined }>(() => ({ id, url: urls.get(id) }));
  const url = held.id === id ? held.url : undefined;
  useEffect(() => {
    if (!isGif || !active) return;
    const known = urls.get(id);
    if (known !== undefined) {
      setHeld({ id, url: known });
      return;
    }
    if (asked.has(id)) return;
    asked.add(id);
    let live = true;
    api.getAssetFile(id).then(
      (file) => {
        if (!file?.path) return;
        const src = convertFileSrc(file.path);
        urls.set(id, src);
        if (live) setHeld({ id, url: src });
      },
      () => undefined,
    );
    return () => {
      live = false;
      // A card that went away before the answer asks again next time it becomes active.
      if (!urls.has(id)) asked.delete(id);
    };
  }, [id, isGif, active]);
  return isGif && active ? (url ?? urls.get(id)) : undefined;
}
