import { api } from "../../api/client";
import type { CanvasNodeState, FolderEntry, ScanSummary } from "../../api/types";
import { forgetEmptyThumbnails } from "../../lib/thumbnails";
import { errorText } from "../../lib/errors";
import { AssetTally } from "../../sidebar/folderRows";
import { type Slice } from "../context";
import type { LibrarySlice } from "../state";

export function scanToast(s: ScanSummary): string {
  const moved = s.moved ? `，本地改名/移动 ${s.moved}` : "";
  const missing = s.missing ? `，丢失 ${s.missing}` : "";
  return `扫描完成：共 ${s.total} 个素材（新增 ${s.added}，更新 ${s.updated}，未变 ${s.unchanged}${moved}${missing}）`;
}

const FRESH_LIBRARY = { filter: { type: "all" as const }, selected: [], detailId: null };

export const librarySlice: Slice<LibrarySlice> = () => (set, get) => ({
  ready: false,
  bootError: null,
  view: "assets",
  viewMode: "grid",
  appInfo: null,
  libraries: [],
  activeLibId: null,
  durationsChecked: {},
  scanning: false,
  scanProgress: "",

  boot: async () => {
    set({ bootError: null });
    try {
      const [appInfo, libraries] = await Promise.all([api.appInfo(), api.listLibraries()]);
      const active = libraries.find((l) => l.active) ?? libraries[0];
      set({ appInfo, libraries, activeLibId: active ? active.id : null });
      if (active) await get().refreshActive();
      set({ ready: true });
    } catch (e) {
      set({ bootError: errorText(e, "初始化失败") });
      throw e;
    }
  },

  refreshActive: async () => {
    const lib = get().activeLibId;
    if (lib == null) return;
    if (!get().durationsChecked[lib]) {
      set({ durationsChecked: { ...get().durationsChecked, [lib]: true } });
      // Not waited for: the back end runs catalogue commands in the order they come, so the list
      // asked next already holds the durations. Only a hint for the cards; the list loads without it.
      api.ensureVideoDurations(lib).catch(() => 0);
    }
    // The sidebar's counts are taken as the list's records are made, while the rest still comes.
    const tally = new AssetTally();
    const four = Promise.all([
      api.queryAssets(lib, null, tally.add),
      api.listTags(lib),
      api.listSmartFolders(),
      api.getCanvasState(lib),
    ]);
    // Asked right behind the four rather than after their answers: the back end still answers in
    // order, but walks the folders while the page takes in the asset list.
    const folderList = api.listFolders(lib).catch((): FolderEntry[] => []);
    // Every change of a library's assets comes through here: the counts of the library select follow.
    const libraryList = api.listLibraries().catch(() => get().libraries);
    const [allAssets, tags, smartFolders, canvasRows] = await four;
    tally.keepFor(allAssets);
    const folders = await folderList;
    const libraries = await libraryList;
    // Another library became active while this one loaded: its reload owns the fields.
    if (get().activeLibId !== lib) return;
    const canvasStates: Record<string, CanvasNodeState> = {};
    for (const row of canvasRows) canvasStates[row.node_key] = row;
    set({ allAssets, tags, smartFolders, folders, canvasStates, libraries });
    await get().recompute();
  },

  selectLibrary: async (id) => {
    try {
      await api.setActiveLibrary(id);
      set({ activeLibId: id, ...FRESH_LIBRARY });
      set({ libraries: await api.listLibraries() });
      await get().refreshActive();
    } catch (e) {
      get().showToast(errorText(e, "切换素材库失败"));
    }
  },

  addLibraryAndScan: async (path) => {
    try {
      const record = await api.addLibrary(path);
      const libraries = await api.listLibraries();
      set({ libraries, activeLibId: record.id, ...FRESH_LIBRARY });
      await get().refreshActive();
    } catch (e) {
      get().showToast(errorText(e, "添加素材库失败"));
      return false;
    }
    await get().scanActive();
    return true;
  },

  scanActive: async () => {
    const lib = get().activeLibId;
    if (lib == null) return null;
    set({ scanning: true, scanProgress: "正在扫描…" });
    let summary: ScanSummary;
    try {
      summary = await api.scanLibrary(lib);
    } catch (e) {
      set({ scanning: false, scanProgress: "" });
      get().showToast(`扫描失败：${errorText(e)}`);
      return null;
    }
    set({ scanning: false, scanProgress: "" });
    forgetEmptyThumbnails();
    get().showToast(scanToast(summary));
    try {
      set({ libraries: await api.listLibraries() });
      await get().refreshActive();
    } catch (e) {
      get().showToast(errorText(e));
    }
    return summary;
  },

  setView: (view) => set({ view }),
  setViewMode: (viewMode) => set({ viewMode }),
});
