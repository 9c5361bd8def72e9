// What a scrolling box shows of a long body inside it, for drawing only the rows near the view.

import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from "react";

export interface Viewport {
  /** The view's top, measured from the body's top (negative while the body starts below it). */
  top: number;
  height: number;
  /** The body's own width. */
  width: number;
}

/**
 * The part of `body` that its scrolling box (`scroller(body)`) shows, measured while `on`: on
 * scrolling, on a change of either's size, and after every render of the caller, since what lies
 * above the body in the box can move it.
 */
export function useViewport(
  scroller: (body: HTMLElement) => HTMLElement | null,
  body: RefObject<HTMLElement | null>,
  on: boolean,
): Viewport {
  const [view, setView] = useState<Viewport>({ top: 0, height: 800, width: 1000 });
  const measure = useCallback(() => {
    const inner = body.current;
    const el = inner ? scroller(inner) : null;
    if (!el || !inner) return;
    const top = el.getBoundingClientRect().top + el.clientTop - inner.getBoundingClientRect().top;
    const next = { top, height: el.clientHeight, width: inner.clientWidth };
    setView((v) => (v.top === next.top && v.height === next.height && v.width === next.width ? v : next));
  }, [scroller, body]);
  useLayoutEffect(() => {
    if (on) measure();
  });
  // Listened to once the whole commit is in: a scrolling box that is mounted with the body gets its
  // ref only after the body's layout effects, which so would find no box and never listen.
  useEffect(() => {
    const inner = body.current;
    const el = inner ? scroller(inner) : null;
    if (!on || !el || !inner) return;
    el.addEventListener("scroll", measure, { passive: true });
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    ro.observe(inner);
    return () => {
      el.removeEventListener("scroll", measure);
      ro.disconnect();
    };
  }, [on, measure, scroller, body]);
  return view;
}
