// Benchmark marks for bench/page_bench.sh, sent only when the page is started with "--page-bench":
// the time of a local kind filter and of sort changes over the loaded library, each measured
// around the store's recompute and again up to the next painted frame.

import { api } from "../api/client";
import type { AppStore } from "../stores/appStore";

const trace = (line: string) => api.uiTrace(`[${new Date().toISOString()}] ${line}`).catch(() => undefined);

function nextFrame(): Promise<void> {
  if (typeof requestAnimationFrame === "undefined") return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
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
  await trace("bench:done");
}
