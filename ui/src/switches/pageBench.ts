// Benchmark marks for bench/page_bench.sh, sent only when the page is started with "--page-bench":
// the time of a local kind filter and of sort changes over the loaded library, each measured
// around the store's recompute and again up to the next painted frame; then, through the screens
// themselves, a click on a kind in the sidebar, a search typed into the toolbar, and scrolling the
// grid and the list from top to bottom, each up to the grid drawn, with the most cards ever drawn;
// finally the canvas: from the switch to it up to the first frame that shows its nodes, and a
// double-click that expands the folder with the most files up to the frame that shows them.

import { api } from "../api/client";
import type { AppStore } from "../stores/appStore";

const trace = (line: string) => api.uiTrace(`[${new Date().toISOString()}] ${line}`).catch(() => undefined);

function nextFrame(): Promise<void> {
  if (typeof requestAnimationFrame === "undefined") return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}

/** Resolves at the first frame after `ready` holds, checked once a frame; false after `limitMs`. */
function frameWhen(ready: () => boolean, limitMs = 20000): Promise<boolean> {
  const end = performance.now() + limitMs;
  return new Promise((resolve) => {
    const check = () => {
      if (ready()) requestAnimationFrame(() => resolve(true));
      else if (performance.now() > end) resolve(false);
      else requestAnimationFrame(check);
    };
    check();
  });
}

const drawnNodes = () => document.querySelectorAll(".react-flow__node").length;

/** Of the folder nodes on screen, the one holding the most files directly. */
function fullestDrawnFolder(app: AppStore): { el: Element; path: string; files: number } | null {
  const drawn = [...document.querySelectorAll('.react-flow__node[data-id^="dir:"]')].map((el) => ({
    el,
    path: (el.getAttribute("data-id") ?? "").slice(4),
    files: 0,
  }));
  // Counted without cutting out each file's folder: the benchmark's own strings would count
  // against the page's memory.
  for (const a of app.getState().allAssets) {
    const cut = a.rel_path.lastIndexOf("/");
    for (const folder of drawn) {
      if (folder.path.length === Math.max(cut, 0) && (cut < 0 || a.rel_path.startsWith(folder.path))) folder.files++;
    }
  }
  let best: { el: Element; path: string; files: number } | null = null;
  for (const folder of drawn) if (!best || folder.files > best.files) best = folder;
  return best;
}

async function canvasBench(app: AppStore): Promise<void> {
  const s = () => app.getState();
  s().setView("assets");
  await nextFrame();
  const t0 = performance.now();
  s().setView("canvas");
  const shown = await frameWhen(() => drawnNodes() > 0);
  const t1 = performance.now();
  await trace(`bench:canvas first-frame nodes=${drawnNodes()} ms=${(t1 - t0).toFixed(1)}${shown ? "" : " (no nodes)"}`);
  // Let the automatic fit settle so the folder is on screen.
  await new Promise((resolve) => setTimeout(resolve, 1200));
  const folder = fullestDrawnFolder(app);
  if (!folder) {
    await trace("bench:canvas expand skipped (no folder node on screen)");
    return;
  }
  const el = folder.el;
  const collapsed = el.querySelector(".vexa-node.collapsed") !== null;
  const before = drawnNodes();
  const t2 = performance.now();
  el.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  // Opened once the folder is drawn open: its children may all lie outside the view.
  const opened = () => {
    const node = document.querySelector(`.react-flow__node[data-id="dir:${CSS.escape(folder.path)}"]`);
    return node !== null && node.querySelector(".vexa-node.collapsed") === null;
  };
  const grew = await frameWhen(() => drawnNodes() !== before || (collapsed && opened()));
  const t3 = performance.now();
  await trace(
    `bench:canvas expand files=${folder.files} was_collapsed=${collapsed} nodes=${before}->${drawnNodes()} ms=${(t3 - t2).toFixed(1)}${grew ? "" : " (nothing changed)"} path=${folder.path} open=${opened()}`,
  );
}

export async function runPageBench(app: AppStore): Promise<void> {
  const s = () => app.getState();
  await trace(`bench:loaded assets=${s().allAssets.length}`);
  const kind = s().allAssets[0]?.kind ?? "image";
  const steps: [string, () => Promise<void>][] = [
    [`filter-kind-${kind}`, () => s().setFilter({ type: "kind", kind })],
    ["filter-all", () => s().setFilter({ type: "all" })],
    ["sort-name-asc", () => s().setSort({ field: "name", dir: "asc" })],
    ["sort-name-desc", () => s().setSort({ field: "name", dir: "desc" })],
    ["sort-size-asc", () => s().setSort({ field: "size", dir: "asc" })],
    ["sort-mtime-desc", () => s().setSort({ field: "mtime", dir: "desc" })],
  ];
  for (const [name, step] of steps) {
    await nextFrame();
    const t0 = performance.now();
    await step();
    const t1 = performance.now();
    await nextFrame();
    const t2 = performance.now();
    await trace(
      `bench:recompute ${name} shown=${s().assets.length} ms=${(t1 - t0).toFixed(1)} frame_ms=${(t2 - t0).toFixed(1)}`,
    );
  }
  await screenSteps(app);
  await canvasBench(app);
  await trace("bench:done");
}

const cardsDrawn = () => document.querySelectorAll(".asset-card, .al-row").length;

/** Drawn cards whose picture is not their own asset's thumbnail (named by the asset id). */
function foreignPictures(): number {
  let n = 0;
  for (const card of document.querySelectorAll<HTMLElement>(".asset-card, .al-row")) {
    const img = card.querySelector("img");
    const id = card.dataset.id;
    if (img && id && !decodeURIComponent(img.getAttribute("src") ?? "").includes(id)) n++;
  }
  return n;
}

async function until(check: () => boolean, limitMs: number): Promise<boolean> {
  const end = performance.now() + limitMs;
  while (!check()) {
    if (performance.now() > end) return false;
    await new Promise((resolve) => setTimeout(resolve, 4));
  }
  return true;
}

async function drawnAfter(name: string, act: () => void, done: () => boolean): Promise<void> {
  await nextFrame();
  const t0 = performance.now();
  act();
  const ok = await until(done, 10_000);
  const settled = performance.now() - t0;
  await nextFrame();
  const ms = performance.now() - t0;
  await trace(
    `bench:ui ${name} ms=${ms.toFixed(1)} cards=${cardsDrawn()} store_ms=${settled.toFixed(1)}${ok ? "" : " timeout"}`,
  );
}

/** Scrolls from top to bottom in `steps` even jumps, each up to its frame drawn. */
async function scrollDown(name: string, steps = 60): Promise<void> {
  const el = document.querySelector<HTMLElement>(".lib-content");
  if (!el) return;
  el.scrollTop = 0;
  await nextFrame();
  let most = cardsDrawn();
  let worst = 0;
  let foreign = 0;
  const span = el.scrollHeight - el.clientHeight;
  const t0 = performance.now();
  for (let i = 1; i <= steps; i++) {
    const s0 = performance.now();
    el.scrollTop = Math.round((span * i) / steps);
    await nextFrame();
    worst = Math.max(worst, performance.now() - s0);
    most = Math.max(most, cardsDrawn());
    foreign += foreignPictures();
  }
  const ms = performance.now() - t0;
  const bottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
  await trace(
    `bench:scroll ${name} steps=${steps} ms=${ms.toFixed(0)} worst_step_ms=${worst.toFixed(1)} most_cards=${most} foreign_pictures=${foreign}${bottom ? "" : " short"}`,
  );
}

async function screenSteps(app: AppStore): Promise<void> {
  const s = () => app.getState();
  {
    await nextFrame();
    const t0 = performance.now();
    await nextFrame();
    const t1 = performance.now();
    const el = document.querySelector<HTMLElement>(".lib-content");
    if (el) el.scrollTop += 1;
    await nextFrame();
    const t2 = performance.now();
    await trace(`bench:probe idle=${(t1 - t0).toFixed(1)} scroll1=${(t2 - t1).toFixed(1)}`);
  }
  await s().setFilter({ type: "all" });
  await until(() => document.querySelector(".side-item") !== null, 5_000);
  const kindButton = [...document.querySelectorAll<HTMLElement>(".side-group .side-item")].find((b) =>
    b.textContent?.startsWith("图片"),
  );
  if (kindButton) {
    const before = s().assets;
    await drawnAfter("click-kind-image", () => kindButton.click(), () => s().assets !== before && s().filter.type === "kind");
  }
  const all = document.querySelector<HTMLElement>(".side-hero");
  if (all) {
    const before = s().assets;
    await drawnAfter("click-all", () => all.click(), () => s().assets !== before);
  }
  const select = document.querySelector<HTMLSelectElement>(".tb-select-wrap select");
  if (select) {
    const before = s().assets;
    await drawnAfter(
      "sort-select-name",
      () => {
        select.value = "name:asc";
        select.dispatchEvent(new Event("change", { bubbles: true }));
      },
      () => s().assets !== before,
    );
  }
  const input = document.querySelector<HTMLInputElement>('input[placeholder^="搜索文件名"]');
  if (input) {
    const before = s().assets;
    // Typed as the self-test types: the native value setter and an input event; the debounce counts.
    await drawnAfter(
      "search-typed",
      () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, "海报");
        input.dispatchEvent(new Event("input", { bubbles: true }));
      },
      () => s().assets !== before && s().filter.type === "search" && s().searchMeta !== null,
    );
    await s().setFilter({ type: "all" });
  }
  await nextFrame();
  await scrollDown("grid");
  s().setViewMode("list");
  await nextFrame();
  await scrollDown("list");
  s().setViewMode("grid");
}
