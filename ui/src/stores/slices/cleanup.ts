import { api } from "../../api/client";
import type { CleanupResult, RestoreResult } from "../../api/types";
import { errorText } from "../../lib/errors";
import { type Slice } from "../context";
import type { CleanupSlice } from "../state";

const CLEARED = { cleanupPlan: null, cleanupPlanError: null, cleanupResult: null, cleanupRestore: null };

export const cleanupSlice: Slice<CleanupSlice> = () => (set, get) => {
  /** The reloads after a change on disk; a failure among them is told, the change stands. */
  const reloadAfterChange = async () => {
    try {
      await get().refreshActive();
      await get().loadDuplicates();
      await get().refreshCleanupBatches();
    } catch (e) {
      get().showToast(errorText(e, "刷新失败"));
    }
  };

  return {
    dupOpen: false,
    dupReport: null,
    dupLoading: false,
    cleanupPolicy: "keep_shortest",
    cleanupPlan: null,
    cleanupPlanLoading: false,
    cleanupPlanError: null,
    cleanupBusy: false,
    cleanupResult: null,
    cleanupRestore: null,
    cleanupBatches: [],
    cleanupBatchesLoading: false,

    openDupModal: () => {
      set({ dupOpen: true, ...CLEARED });
      void get().loadDuplicates();
      void get().refreshCleanupBatches();
    },
    closeDupModal: () => set({ dupOpen: false, ...CLEARED }),

    loadDuplicates: async () => {
      const lib = get().activeLibId;
      if (lib == null) return;
      set({ dupLoading: true });
      try {
        const report = await api.findDuplicates(lib);
        set({ dupReport: report, dupLoading: false });
      } catch (e) {
        set({ dupLoading: false });
        get().showToast(`查找重复文件失败：${errorText(e)}`);
      }
    },

    trashDuplicates: async (assetIds) => {
      if (assetIds.length === 0) return;
      let r;
      try {
        r = await api.trashAssets(assetIds);
      } catch (e) {
        get().showToast(`移入回收站失败：${errorText(e)}`);
        return;
      }
      try {
        await get().refreshActive();
        await get().loadDuplicates();
      } catch (e) {
        get().showToast(errorText(e, "刷新失败"));
        return;
      }
      const skipped = (r.skipped ?? []).length;
      get().showToast(`已移入回收站 ${r.moved} 个文件${skipped > 0 ? `（跳过 ${skipped} 个）` : ""}`);
    },

    setCleanupPolicy: (policy) => set({ cleanupPolicy: policy, ...CLEARED }),

    previewCleanup: async (groupHashes = null) => {
      const lib = get().activeLibId;
      if (lib == null) return;
      set({ cleanupPlanLoading: true, cleanupPlanError: null, cleanupResult: null, cleanupRestore: null });
      try {
        const plan = await api.planCleanup(lib, get().cleanupPolicy, groupHashes ?? null);
        set({ cleanupPlan: plan, cleanupPlanLoading: false });
      } catch (e) {
        set({ cleanupPlanLoading: false, cleanupPlanError: errorText(e, "生成清单失败") });
        get().showToast(errorText(e, "生成清单失败"));
      }
    },

    executeCleanup: async () => {
      const lib = get().activeLibId;
      const plan = get().cleanupPlan;
      if (lib == null || !plan || get().cleanupBusy) return;
      set({ cleanupBusy: true });
      let result: CleanupResult;
      try {
        result = await api.executeCleanup(
          lib,
          get().cleanupPolicy,
          plan.items.map((i) => i.asset_id),
        );
      } catch (e) {
        const text = errorText(e);
        set({ cleanupBusy: false, cleanupResult: { ok: false, stage: "error", moved: 0, error: text } });
        get().showToast(`清理失败（整批未删除）：${text}`);
        return;
      }
      set({ cleanupBusy: false, cleanupResult: result });
      await reloadAfterChange();
      if (result.ok) {
        get().showToast(`已移入安全回收站 ${result.moved} 个文件，可释放 ${result.freed_bytes ?? 0} B（可恢复）`);
      } else {
        get().showToast(result.error || "清理未执行，整批未删除任何文件");
      }
    },

    closeCleanupPlan: () => set({ ...CLEARED }),

    restoreBatch: async (batchId) => {
      // The batch on screen is busy while it comes back, so its restore button cannot send twice.
      const shown = get().cleanupResult?.batch_id === batchId;
      if (shown && get().cleanupBusy) return;
      if (shown) set({ cleanupBusy: true });
      let r: RestoreResult;
      try {
        r = await api.restoreCleanupBatch(batchId);
      } catch (e) {
        if (shown) set({ cleanupBusy: false });
        // A refused restore of the batch on screen is told there too, not only by the toast.
        const text = errorText(e);
        if (get().cleanupResult?.batch_id === batchId) set({ cleanupRestore: { ok: false, error: text } });
        get().showToast(`恢复失败：${text}`);
        return;
      }
      await reloadAfterChange();
      if (get().cleanupResult?.batch_id === batchId) set({ cleanupRestore: r });
      if (shown) set({ cleanupBusy: false });
      if (r.ok) {
        const restored = r.restored ?? 0;
        get().showToast(`已恢复 ${restored} 个文件（SHA-256 校验 ${r.verified ?? 0}/${restored} 通过）`);
      } else {
        get().showToast(`恢复失败：${r.error || "未知错误"}`);
      }
    },

    refreshCleanupBatches: async () => {
      set({ cleanupBatchesLoading: true });
      try {
        const list = await api.listCleanupBatches();
        set({ cleanupBatches: list.batches ?? [], cleanupBatchesLoading: false });
      } catch {
        set({ cleanupBatchesLoading: false });
      }
    },
  };
};
