import { api } from "../../api/client";
import type { AssetRecord, MoveResult } from "../../api/types";
import { forgetEmptyThumbnails } from "../../lib/thumbnails";
import { errorText } from "../../lib/errors";
import { NO_LIBRARY, type Slice } from "../context";
import type { FoldersSlice } from "../state";
import { dropConflicts, lastSegment } from "../../drop/rules";
import { isAtOrBelow, repointFolderFilter } from "../filtering";

const placeName = (rel: string) => (rel === "" ? "根目录" : rel);

/** Old id to new id for assets whose rel_path changed from `before` to `after`. */
function idMoves(before: AssetRecord[], after: AssetRecord[], newPath: (a: AssetRecord) => string | null) {
  const byPath = new Map(after.map((a) => [a.rel_path, a.id]));
  const moves: Record<string, string> = {};
  for (const a of before) {
    const path = newPath(a);
    const id = path === null ? undefined : byPath.get(path);
    if (id !== undefined && id !== a.id) moves[a.id] = id;
  }
  return moves;
}

function movedIds(before: AssetRecord[], result: MoveResult): Record<string, string> {
  const byPath = new Map(before.map((a) => [a.rel_path, a.id]));
  const moves: Record<string, string> = {};
  for (const m of result.moved ?? []) {
    const old = byPath.get(m.from);
    if (old !== undefined && old !== m.id) moves[old] = m.id;
  }
  return moves;
}

function moveToast(result: MoveResult, withReasons: boolean): string {
  const skipped = result.skipped ?? [];
  let text = `已移动到「${placeName(result.target ?? "")}」${(result.moved ?? []).length} 项`;
  if (skipped.length > 0) {
    text += `，跳过 ${skipped.length} 项`;
    if (withReasons) text += `（${skipped.map((s) => s.reason).join("；")}）`;
  }
  return text;
}

export const foldersSlice: Slice<FoldersSlice> = (ctx) => (set, get) => {
  /** A reload after a change that already happened: its failure is told, not the change's. */
  const refreshAfterChange = async () => {
    try {
      await get().refreshActive();
    } catch (e) {
      get().showToast(errorText(e, "刷新失败"));
    }
  };

  const rekey = (moves: Record<string, string>) => {
    if (Object.keys(moves).length > 0) ctx.prefs.getState().rekeyAssets(moves);
  };

  /** Rename and move of a folder share everything but the command and the toast. */
  const changeFolder = async (
    relPath: string,
    run: (lib: number) => Promise<{ rel_path: string }>,
    toast: (newRel: string) => string,
    fallback: string,
  ): Promise<string | null> => {
    const lib = get().activeLibId;
    if (lib == null) return NO_LIBRARY;
    set({ folderBusy: true });
    try {
      const before = get().allAssets;
      const answer = await run(lib);
      const newRel = answer.rel_path;
      const repointed = repointFolderFilter(get().filter, relPath, newRel);
      if (repointed) set({ filter: repointed });
      await refreshAfterChange();
      rekey(
        idMoves(before, get().allAssets, (a) =>
          isAtOrBelow(a.rel_path, relPath) ? newRel + a.rel_path.slice(relPath.length) : null,
        ),
      );
      get().showToast(toast(newRel));
      return null;
    } catch (e) {
      return errorText(e, fallback);
    } finally {
      set({ folderBusy: false });
    }
  };

  return {
    folders: [],
    folderOps: null,
    folderBusy: false,
    dropState: null,
    dropOverRel: null,
    namePrompt: null,

    reloadFolders: async () => {
      const lib = get().activeLibId;
      if (lib == null) {
        set({ folders: [] });
        return;
      }
      const folders = await api.listFolders(lib).catch(() => []);
      if (get().activeLibId === lib) set({ folders });
    },

    runDrop: async (mode, conflict) => {
      const drop = get().dropState;
      const lib = get().activeLibId;
      if (!drop || lib == null) return "没有可执行的拖放";
      try {
        if (drop.kind === "import") {
          const r = await api.importPaths(lib, drop.paths, drop.target, mode, conflict);
          set({ dropState: null });
          forgetEmptyThumbnails();
          await refreshAfterChange();
          const skipped = (r.skipped ?? []).length;
          let text: string;
          if (r.cancelled) {
            text = `已取消：${skipped} 项保留原状`;
          } else {
            text = `${mode === "move" ? "已移动导入" : "已复制导入"} ${(r.items ?? []).length} 项`;
            if (skipped > 0) text += `，跳过 ${skipped} 项`;
            if (r.scan && typeof r.scan.added === "number") text += `（新增索引 ${r.scan.added}）`;
          }
          get().showToast(text);
        } else {
          const before = get().allAssets;
          const r = await api.moveAssets(lib, drop.assetIds, drop.target, conflict);
          rekey(movedIds(before, r));
          set({ dropState: null });
          await refreshAfterChange();
          get().showToast(moveToast({ ...r, target: drop.target }, true));
        }
        return null;
      } catch (e) {
        return errorText(e, "操作失败");
      }
    },

    createFile: async (parentRel, name) => {
      const lib = get().activeLibId;
      if (lib == null) return NO_LIBRARY;
      try {
        const r = await api.createFile(lib, parentRel, name);
        set({ namePrompt: null });
        await refreshAfterChange();
        get().showToast(`已新建文件「${r.rel_path}」`);
        return null;
      } catch (e) {
        return errorText(e, "新建文件失败");
      }
    },

    renameAssetById: async (assetId, newName) => {
      const lib = get().activeLibId;
      if (lib == null) return NO_LIBRARY;
      try {
        const before = get().allAssets;
        const r = await api.renameAsset(lib, assetId, newName);
        set({ namePrompt: null });
        await refreshAfterChange();
        if (!r.unchanged && r.rel_path) {
          const newRel = r.rel_path;
          rekey(idMoves(before, get().allAssets, (a) => (a.id === assetId ? newRel : null)));
          get().showToast(`已改名为「${lastSegment(newRel)}」`);
        }
        return null;
      } catch (e) {
        return errorText(e, "改名失败");
      }
    },

    moveAssetsTo: async (assetIds, targetRel, conflict) => {
      const lib = get().activeLibId;
      if (lib == null) return NO_LIBRARY;
      try {
        const before = get().allAssets;
        const r = await api.moveAssets(lib, assetIds, targetRel, conflict);
        rekey(movedIds(before, r));
        await refreshAfterChange();
        get().showToast(moveToast({ ...r, target: targetRel }, false));
        return null;
      } catch (e) {
        return errorText(e, "移动失败");
      }
    },

    deleteFolderToTrash: async (relPath) => {
      const lib = get().activeLibId;
      if (lib == null) return NO_LIBRARY;
      try {
        const r = await api.deleteFolder(lib, relPath);
        const filter = get().filter;
        if (filter.type === "folder" && isAtOrBelow(filter.path, relPath)) set({ filter: { type: "all" } });
        await refreshAfterChange();
        get().showToast(`已移入回收站：${r.rel_path}（${r.assets} 个素材 · 可恢复）`);
        return null;
      } catch (e) {
        // The folder may be gone from the disk already: its rows go with a rescan, so the tree and
        // the counts show what is there now.
        await refreshAfterChange();
        if (!get().folders.some((f) => f.rel_path === relPath)) await get().scanActive();
        return errorText(e, "删除文件夹失败");
      }
    },

    createFolder: async (parentRel, name) => {
      const lib = get().activeLibId;
      if (lib == null) return NO_LIBRARY;
      set({ folderBusy: true });
      try {
        const r = await api.createFolder(lib, parentRel, name);
        await get().reloadFolders();
        get().showToast(`已新建文件夹「${r.rel_path}」`);
        return null;
      } catch (e) {
        return errorText(e, "新建文件夹失败");
      } finally {
        set({ folderBusy: false });
      }
    },

    renameFolderPath: (relPath, newName) =>
      changeFolder(
        relPath,
        (lib) => api.renameFolder(lib, relPath, newName),
        (newRel) => `已重命名为「${lastSegment(newRel)}」`,
        "重命名失败",
      ),

    moveFolderPath: (relPath, newParent) =>
      changeFolder(
        relPath,
        (lib) => api.moveFolder(lib, relPath, newParent),
        () => `已移动到「${placeName(newParent)}」`,
        "移动失败",
      ),

    setDropOver: (rel) => {
      if (get().dropOverRel !== rel) set({ dropOverRel: rel });
    },
    openDropState: (request) => set({ dropState: dropConflicts(request, get().allAssets) }),
    closeDropState: () => set({ dropState: null }),
    openNamePrompt: (request) => set({ namePrompt: request }),
    closeNamePrompt: () => set({ namePrompt: null }),
    openFolderOps: (request) => set({ folderOps: request }),
    closeFolderOps: () => set({ folderOps: null }),

    assetAbsPath: (asset) => {
      const library = get().libraries.find((l) => l.id === asset.library_id);
      if (!library || !library.path) return null;
      return `${library.path.replace(/\/+$/, "")}/${asset.rel_path}`;
    },
  };
};
