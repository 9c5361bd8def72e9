// Applies the page's command-line switches once at start, in a fixed order, each step seeing what
// the one before left. Pauses let the screens settle before the next step.

import { api } from "../api/client";
import { appStore, type AppStore } from "../stores/appStore";
import { prefsStore, type PrefsStore } from "../stores/prefsStore";
import { startBoxTrace } from "./boxTrace";
import { setCanvasDebug } from "./canvasDebug";
import { runPageBench } from "./pageBench";
import {
  flagSwitch,
  listValue,
  parseCanvasMove,
  parseCount,
  parseFilter,
  parseKeepPolicy,
  valueSwitch,
} from "./parse";

export { canvasDebugOn, canvasDebugText, type CanvasDebugFlag } from "./canvasDebug";

export interface SwitchDeps {
  args: () => Promise<string[]>;
  app: AppStore;
  prefs: PrefsStore;
  sleep: (ms: number) => Promise<void>;
  warn: (...data: unknown[]) => void;
}

const defaultDeps = (): SwitchDeps => ({
  args: api.cliArgs,
  app: appStore,
  prefs: prefsStore,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  warn: (...data) => console.warn("[corvel]", ...data),
});

/** Runs the switches; a rejection of a store action ends the run and reaches the caller. */
export async function runPageSwitches(deps: SwitchDeps = defaultDeps()): Promise<void> {
  let args: string[];
  try {
    args = await deps.args();
  } catch {
    return;
  }
  const { app, prefs, sleep } = deps;
  const s = () => app.getState();
  const value = (name: string) => valueSwitch(args, name);
  const given = (name: string) => {
    const v = value(name);
    return v === undefined || v === "" ? undefined : v;
  };

  const addPath = given("add-library");
  if (addPath !== undefined) {
    await s().addLibraryAndScan(addPath);
    await sleep(200);
  }

  if (given("seed") === "acceptance") {
    try {
      await s().seedAcceptanceDemo();
    } catch (e) {
      deps.warn("seed acceptance skipped:", e);
    }
  }

  const libraryName = given("library");
  if (libraryName !== undefined) {
    const lib = s().libraries.find((l) => l.name.includes(libraryName));
    if (lib) await s().selectLibrary(lib.id);
  }

  const boxes = given("trace-boxes");
  if (boxes !== undefined) startBoxTrace(boxes.split("|").filter((sel) => sel !== ""));

  const debug = given("canvas-debug");
  if (debug !== undefined) setCanvasDebug(debug);

  const view = given("view");
  if (view === "assets" || view === "canvas") s().setView(view);

  const move = parseCanvasMove(given("canvas-move"));
  if (move && s().activeLibId != null) {
    await s().saveCanvasPositions([{ node_key: move.nodeKey, x: move.x, y: move.y }]);
  }

  const collapse = given("canvas-collapse");
  if (collapse !== undefined) await s().toggleCanvasCollapsed(collapse, true);
  const uncollapse = given("canvas-uncollapse");
  if (uncollapse !== undefined) await s().toggleCanvasCollapsed(uncollapse, false);
  if (flagSwitch(args, "canvas-reset")) await s().clearCanvasPositions();

  const mode = given("viewmode");
  if (mode === "grid" || mode === "list") s().setViewMode(mode);

  const filterValue = given("filter");
  if (filterValue !== undefined) {
    const filter = parseFilter(filterValue, (name) => s().smartFolders.find((f) => f.name === name)?.id);
    if (filter) await s().setFilter(filter);
  }

  const query = value("search");
  const kinds = listValue(given("search-kinds"));
  const tagNames = listValue(given("search-tags"));
  if (query !== undefined || kinds.length > 0 || tagNames.length > 0) {
    const tags = s().tags;
    const tagIds = tagNames.flatMap((name) => tags.filter((t) => t.name === name).map((t) => t.id));
    await s().setFilter({ type: "search", query: (query ?? "").trim(), kinds, tagIds });
    await sleep(400);
  }

  const count = parseCount(given("select"));
  if (count > 0) {
    await sleep(200);
    s().setSelected(s().assets.slice(0, count).map((a) => a.id));
  }

  if (flagSwitch(args, "batch-panel")) prefs.getState().setBatchAutoOpen(true);

  const batchTag = given("batch-add");
  if (batchTag !== undefined && s().selected.length > 0) {
    const tag = s().tags.find((t) => t.name === batchTag) ?? (await s().createTag(batchTag));
    if (tag) await s().batchSetTag(tag.id, s().selected, true);
    await sleep(150);
  }

  if (flagSwitch(args, "open-tag-modal")) s().openTagModal();
  if (flagSwitch(args, "open-dup")) s().openDupModal();
  if (flagSwitch(args, "open-perf")) s().openPerfModal();

  const clean = given("open-dup-clean");
  if (clean !== undefined) {
    s().setCleanupPolicy(parseKeepPolicy(clean));
    s().openDupModal();
    await sleep(600);
    await s().previewCleanup(null);
    await sleep(200);
  }

  const sfName = given("open-sf");
  if (sfName !== undefined) s().openSfModal(s().smartFolders.find((f) => f.name.includes(sfName))?.id ?? null);

  const theme = given("theme");
  if (theme === "dark" || theme === "light") prefs.getState().setTheme(theme);

  const preview = given("preview");
  if (preview !== undefined) {
    const all = s().allAssets;
    const asset = all.find((a) => a.name.includes(preview)) ?? all.find((a) => a.kind === preview);
    if (asset) s().setDetailId(asset.id);
  }

  if (flagSwitch(args, "lightbox")) prefs.getState().openPreview();

  if (flagSwitch(args, "page-bench")) await runPageBench(app);
}
