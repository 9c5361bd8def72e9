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

export function useThumbnail(asset: ThumbSource | null | undefined, enabled = true): string | undefined {
  const id = asset?.id;
  const size = asset?.size;
  const mtime = asset?.mtime;
  const [url, setUrl] = useState<string | undefined>(() => (asset ? toUrl(recordedThumbnail(asset)) : undefined));
  useEffect(() => {
    if (!id || !enabled) return;
    const source = { id, size, mtime };
    const known = recordedThumbnail(source);
    if (known !== undefined) {
      setUrl(toUrl(known));
      return;
    }
    let current = true;
    void thumbnailFor(source).then((path) => {
      if (current) setUrl(toUrl(path));
    });
    return () => {
      current = false;
    };
  }, [id, size, mtime, enabled]);
  return url;
}
