// Long lists in the cleanup dialogs (thousands of duplicate groups on a big library) are drawn a
// slice at a time: the next slice comes when a marker after the last drawn row nears the view.
import { useEffect, useRef, useState } from "react";

export const SLICE = 120;

export function useProgressive<T>(items: readonly T[], slice = SLICE) {
  const [shown, setShown] = useState(slice);
  const marker = useRef<HTMLDivElement | null>(null);

  useEffect(() => setShown(slice), [items, slice]);

  useEffect(() => {
    const el = marker.current;
    if (!el || shown >= items.length) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setShown((n) => Math.min(items.length, n + slice));
      },
      { rootMargin: "600px 0px" },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [items, shown, slice]);

  if (typeof IntersectionObserver === "undefined") return { visible: items, more: false, marker };
  return { visible: items.slice(0, shown), more: shown < items.length, marker };
}
