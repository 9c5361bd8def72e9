import { api } from "../../api/client";
import type { AssetRecord } from "../../api/types";
import { errorText } from "../../lib/errors";
import { UNDO_LABEL, type Slice } from "../context";
import type { OrganiseSlice, UndoAction } from "../state";

/** The ids whose tags the change would actually alter; an id not loaded counts as altered. */
export function idsChangedByTag(all: AssetRecord[], assetIds: string[], tagId: string, add: boolean): string[] {
  const byId = new Map(all.map((a) => [a.id, a]));
  return assetIds.filter((id) => {
    const asset = byId.get(id);
    if (!asset) return true;
    return asset.tags.some((t) => t.id === tagId) !== add;
  });
}

const SEED_TAGS = [
  { name: "精选图片", color: "#4f6ef7" },
  { name: "待整理", color: "#f59e0b" },
  { name: "项目一期", color: "#10b981" },
];
const SEED_FOLDERS = [
  { name: "图片与视频", rules: { rules: [{ field: "kind", op: "in", value: ["image", "video"] }], match: "all" } },
  { name: "最近 7 天", rules: { rules: [{ field: "mtime", op: "within_days", value: 7 }], match: "all" } },
];

export const organiseSlice: Slice<OrganiseSlice> = () => (set, get) => {
  const fail = (e: unknown) => get().showToast(errorText(e, "操作失败"));

  /** Undo of a tag change: the opposite change for the ids that changed, then a reload. */
  const tagUndo = (tagId: string, changed: string[], addBack: boolean, text: string): UndoAction => ({
    label: UNDO_LABEL,
    run: async () => {
      try {
        if (changed.length > 0) await api.setAssetTags(changed, tagId, addBack);
        await get().refreshActive();
        get().showToast(text);
      } catch (e) {
        fail(e);
      }
    },
  });

  return {
    toggleFavorite: async (assetIds, value) => {
      const favorites = new Set(get().allAssets.filter((a) => a.favorite).map((a) => a.id));
      const favorite = value ?? assetIds.some((id) => !favorites.has(id));
      try {
        await api.setFavorite(assetIds, favorite);
        await get().refreshActive();
      } catch (e) {
        fail(e);
      }
    },

    addTagToAssets: async (rawName, assetIds) => {
      const name = rawName.trim();
      if (name === "" || assetIds.length === 0) return false;
      try {
        const tag = get().tags.find((t) => t.name === name) ?? (await api.createTag(name, null));
        const changed = idsChangedByTag(get().allAssets, assetIds, tag.id, true);
        await api.setAssetTags(assetIds, tag.id, true);
        await get().refreshActive();
        get().showToast(
          `已为 ${assetIds.length} 个素材添加标签「${name}」`,
          tagUndo(tag.id, changed, false, `已撤销：移除了刚添加的标签「${name}」`),
        );
        return true;
      } catch (e) {
        fail(e);
        return false;
      }
    },

    removeTagFromAssets: async (tagId, assetIds) => {
      try {
        const changed = idsChangedByTag(get().allAssets, assetIds, tagId, false);
        await api.setAssetTags(assetIds, tagId, false);
        await get().refreshActive();
        const tag = get().tags.find((t) => t.id === tagId);
        if (tag) {
          get().showToast(
            `已从 ${assetIds.length} 个素材移除标签「${tag.name}」`,
            tagUndo(tagId, changed, true, `已撤销：恢复了标签「${tag.name}」`),
          );
        }
      } catch (e) {
        fail(e);
      }
    },

    batchSetTag: async (tagId, assetIds, add) => {
      const tag = get().tags.find((t) => t.id === tagId);
      if (!tag || assetIds.length === 0) return;
      try {
        const changed = idsChangedByTag(get().allAssets, assetIds, tagId, add);
        await api.setAssetTags(assetIds, tagId, add);
        await get().refreshActive();
        const verb = add ? "添加" : "移除";
        const undone = add ? "移除" : "恢复";
        get().showToast(
          `已为 ${assetIds.length} 个素材${verb}标签「${tag.name}」`,
          tagUndo(tagId, changed, !add, `已撤销：${undone}了标签「${tag.name}」`),
        );
      } catch (e) {
        fail(e);
      }
    },

    createTag: async (rawName) => {
      const name = rawName.trim();
      if (name === "") return null;
      try {
        await api.createTag(name, null);
        await get().refreshActive();
        return get().tags.find((t) => t.name === name) ?? null;
      } catch (e) {
        fail(e);
        return null;
      }
    },

    renameTag: async (tagId, rawName) => {
      const name = rawName.trim();
      if (name === "") {
        get().showToast("标签名不能为空");
        return false;
      }
      const old = get().tags.find((t) => t.id === tagId);
      if (old && old.name === name) return true;
      try {
        await api.renameTag(tagId, name);
      } catch (e) {
        fail(e);
        return false;
      }
      const filter = get().filter;
      if (old && filter.type === "tag" && filter.tagName === old.name) set({ filter: { type: "tag", tagName: name } });
      try {
        await get().refreshActive();
      } catch (e) {
        fail(e);
      }
      get().showToast(`标签已重命名为「${name}」`);
      return true;
    },

    deleteTag: async (tagId) => {
      const tag = get().tags.find((t) => t.id === tagId);
      try {
        await api.deleteTag(tagId);
      } catch (e) {
        fail(e);
        return;
      }
      const filter = get().filter;
      if (tag && filter.type === "tag" && filter.tagName === tag.name) set({ filter: { type: "all" } });
      try {
        await get().refreshActive();
      } catch (e) {
        fail(e);
      }
      get().showToast(tag ? `已删除标签「${tag.name}」，并从 ${tag.count} 个素材上移除` : "标签已删除");
    },

    saveSmartFolder: async (id, name, rulesJson, enabled = null) => {
      try {
        const saved = await api.saveSmartFolder(id, name, rulesJson, enabled ?? null);
        await get().refreshActive();
        return saved;
      } catch (e) {
        fail(e);
        return null;
      }
    },

    toggleSmartFolder: async (id, enabled) => {
      try {
        const folder = await api.setSmartFolderEnabled(id, enabled);
        await get().refreshActive();
        get().showToast(
          enabled
            ? `已启用智能文件夹「${folder.name}」，规则实时生效`
            : `已停用智能文件夹「${folder.name}」，不会再参与筛选`,
        );
      } catch (e) {
        fail(e);
      }
    },

    deleteSmartFolder: async (id) => {
      const folder = get().smartFolders.find((f) => f.id === id);
      try {
        await api.deleteSmartFolder(id);
        const filter = get().filter;
        if (filter.type === "smart" && filter.smartId === id) set({ filter: { type: "all" } });
        await get().refreshActive();
        get().showToast(folder ? `已删除智能文件夹「${folder.name}」` : "智能文件夹已删除");
      } catch (e) {
        fail(e);
      }
    },

    seedAcceptanceDemo: async () => {
      if (get().activeLibId == null) return;
      const all = get().allAssets;
      const images = all.filter((a) => a.kind === "image");
      const videos = all.filter((a) => a.kind === "video");
      const docs = all.filter((a) => a.kind === "doc" || a.kind === "pdf");
      const targets = [images.slice(0, 5), videos.slice(0, 1), docs.slice(0, 4)];
      for (let i = 0; i < SEED_TAGS.length; i++) {
        const tag = await api.createTag(SEED_TAGS[i].name, SEED_TAGS[i].color);
        const ids = targets[i].map((a) => a.id);
        if (ids.length > 0) await api.setAssetTags(ids, tag.id, true);
      }
      for (const f of SEED_FOLDERS) {
        if (get().smartFolders.some((s) => s.name === f.name)) continue;
        await api.saveSmartFolder(null, f.name, JSON.stringify(f.rules), null);
      }
      const favorites = [images[0], videos[0]].filter((a): a is AssetRecord => a !== undefined).map((a) => a.id);
      if (favorites.length > 0) await api.setFavorite(favorites, true);
      await get().refreshActive();
    },
  };
};
