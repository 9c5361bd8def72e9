// What both on-demand scripts do to the page the way a user would: wait for it, type into it, press
// its buttons. Elements found by test id or by a path go through CSS.escape, since folder names may
// hold quotes and backslashes.

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Tests `cond` every `interval` ms until it holds or `timeout` ms pass; then one last test. */
export async function waitUntil(cond: () => unknown, timeout: number, interval = 60): Promise<boolean> {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() >= end) return Boolean(cond());
    await sleep(interval);
  }
  return true;
}

/** Sets an input's value through the browser's own setter and announces it, so React sees typing. */
export function setFieldValue(field: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(field, text);
  else field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

/** The first button inside `scope` whose text contains `text`. */
export function findButton(scope: ParentNode | null | undefined, text: string): HTMLButtonElement | null {
  if (!scope) return null;
  for (const b of scope.querySelectorAll("button")) if ((b.textContent ?? "").includes(text)) return b;
  return null;
}

export function byTestId<T extends Element = HTMLElement>(id: string, scope: ParentNode = document): T | null {
  return scope.querySelector<T>(`[data-testid="${CSS.escape(id)}"]`);
}

export function cardOf(assetId: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`.asset-card[data-id="${CSS.escape(assetId)}"]`);
}

/** An element's text with its white space collapsed. */
export function textOf(el: Element | null | undefined): string {
  return (el?.textContent ?? "").replace(/\s+/g, " ").trim();
}

export function isShown(el: Element | null | undefined): boolean {
  if (!el || el.getClientRects().length === 0) return false;
  const style = getComputedStyle(el);
  return style.visibility !== "hidden" && style.display !== "none";
}

export function press(el: Element | null | undefined, what: string): void {
  if (!(el instanceof HTMLElement)) throw new Error(`未找到「${what}」`);
  el.click();
}

export function hover(el: Element, on: boolean): void {
  // React takes enter and leave from the over and out events; pointer ones too, for either handler.
  const pointer = on ? "pointerover" : "pointerout";
  const mouse = on ? "mouseover" : "mouseout";
  el.dispatchEvent(new PointerEvent(pointer, { bubbles: true }));
  el.dispatchEvent(new MouseEvent(mouse, { bubbles: true }));
}

/**
 * The grid draws only the rows near its viewport: when the card is not drawn, its scrolling
 * ancestor is walked a viewport at a time until it is, and the card is then brought into view.
 */
export async function revealCard(assetId: string): Promise<HTMLElement | null> {
  let card = cardOf(assetId);
  if (!card) {
    const grid = document.querySelector<HTMLElement>(".asset-grid");
    let scroller: HTMLElement | null = grid;
    while (scroller && scroller.scrollHeight <= scroller.clientHeight + 1) scroller = scroller.parentElement;
    if (scroller) {
      const step = Math.max(100, scroller.clientHeight - 60);
      for (let top = 0; top <= scroller.scrollHeight && !card; top += step) {
        scroller.scrollTop = top;
        await sleep(80);
        card = cardOf(assetId);
      }
    }
  }
  card?.scrollIntoView({ block: "nearest" });
  return card;
}
