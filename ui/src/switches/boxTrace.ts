// "--trace-boxes=SEL|SEL...": while the page runs, the boxes of the first element each selector
// finds are written to the UI trace whenever they change, for the window tests to read the layout
// back: "boxes: window=WxH SEL=x,y,w,h ..." ("+overflow" when it scrolls sideways; "none" when absent).

import { api } from "../api/client";

const POLL_MS = 250;

export function boxesText(selectors: readonly string[]): string {
  const parts = selectors.map((sel) => {
    const el = document.querySelector(sel);
    if (!el) return `${sel}=none`;
    const r = el.getBoundingClientRect();
    const over = el.scrollWidth > el.clientWidth + 1 ? "+overflow" : "";
    return `${sel}=${Math.round(r.left)},${Math.round(r.top)},${Math.round(r.width)},${Math.round(r.height)}${over}`;
  });
  return `boxes: window=${window.innerWidth}x${window.innerHeight} ${parts.join(" ")}`;
}

export function startBoxTrace(selectors: readonly string[]): void {
  let last = "";
  setInterval(() => {
    const text = boxesText(selectors);
    if (text === last) return;
    last = text;
    api.uiTrace(`[${new Date().toISOString()}] ${text}`).catch(() => undefined);
  }, POLL_MS);
}
