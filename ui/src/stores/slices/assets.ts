import { api } from "../../api/client";
import type { RuleGroup } from "../../api/types";
import { errorText } from "../../lib/errors";
import { type Slice } from "../context";
import type { AssetsSlice } from "../state";
import { shownAssets } from "../filtering";

export const assetsSlice: Slice<AssetsSlice> = (ctx) => (set, get) => ({
  allAssets: [],
  assets: [],
  tags: [],
  smartFolders: [],
  filter: { type: "all" },
  sort: { field: "mtime", dir: "desc" },
  searchMeta: null,

  recompute: async () => {
    const lib = get().activeLibId;
    if (lib == null) return;
    const seq = ++ctx.filterSeq;
    const current = () => seq === ctx.filterSeq && get().activeLibId === lib;
    const { filter, sort } = get();
    const order = { field: sort.field, dir: sort.dir };

    if (filter.type === "smart") {
      const folder = get().smartFolders.find((f) => f.id === filter.smartId);
      if (!folder || !folder.enabled) {
        set({ assets: [], searchMeta: null });
        return;
      }
      try {
        const rules = { ...(JSON.parse(folder.rules_json) as RuleGroup), sort: order };
        const answer = await api.queryAssets(lib, rules);
        if (current()) set({ assets: answer, searchMeta: null });
      } catch {
        if (current()) set({ assets: [], searchMeta: null });
      }
      return;
    }

    if (filter.type === "search") {
      const query = (filter.query ?? "").trim();
      const kinds = (filter.kinds ?? []).filter((k) => k !== "");
      const tagIds = (filter.tagIds ?? []).filter((t) => t !== "");
      if (query === "" && kinds.length === 0 && tagIds.length === 0) {
        set({ assets: shownAssets(get().allAssets, { type: "all" }, sort), searchMeta: null });
        return;
      }
      try {
        const answer = await api.searchAssets(lib, query, kinds, tagIds, order);
        if (current()) set({ assets: answer.assets, searchMeta: { elapsedMs: answer.elapsed_ms, total: answer.total } });
      } catch (e) {
        if (current()) {
          set({ assets: [], searchMeta: null });
          get().showToast(`搜索失败：${errorText(e)}`);
        }
      }
      return;
    }

    set({ assets: shownAssets(get().allAssets, filter, sort), searchMeta: null });
  },

  setSort: async (sort) => {
    set({ sort });
    await get().recompute();
  },

  setFilter: async (filter) => {
    // An empty selection stays the same array, so what reads it is not drawn again.
    set({ filter, selected: get().selected.length === 0 ? get().selected : [] });
    await get().recompute();
  },
});
