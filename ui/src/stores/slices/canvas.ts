import { api } from "../../api/client";
import type { CanvasNodeState } from "../../api/types";
import { errorText } from "../../lib/errors";
import { type Slice } from "../context";
import type { CanvasSlice } from "../state";

export const canvasSlice: Slice<CanvasSlice> = () => (set, get) => ({
  canvasStates: {},

  toggleCanvasCollapsed: async (nodeKey, collapsed) => {
    const lib = get().activeLibId;
    if (lib == null) return;
    // Drawn at once; the back end's refusal puts the flag back.
    const before = get().canvasStates[nodeKey];
    const next = { node_key: nodeKey, x: before?.x ?? null, y: before?.y ?? null, collapsed };
    set({ canvasStates: { ...get().canvasStates, [nodeKey]: next } });
    try {
      await api.setCanvasCollapsed(lib, nodeKey, collapsed);
    } catch (e) {
      if (get().activeLibId === lib && get().canvasStates[nodeKey] === next) {
        const now = { ...get().canvasStates };
        if (before) now[nodeKey] = before;
        else delete now[nodeKey];
        set({ canvasStates: now });
      }
      get().showToast(`画布状态保存失败：${errorText(e)}`);
    }
  },

  saveCanvasPositions: async (updates) => {
    const lib = get().activeLibId;
    if (lib == null || updates.length === 0) return;
    const before = get().canvasStates;
    const next = { ...before };
    for (const u of updates) {
      next[u.node_key] = { node_key: u.node_key, x: u.x, y: u.y, collapsed: before[u.node_key]?.collapsed ?? false };
    }
    set({ canvasStates: next });
    try {
      await api.saveCanvasPositions(lib, updates);
    } catch (e) {
      // The back end kept nothing: put back what this call changed, unless a later change
      // moved the node again meanwhile.
      if (get().activeLibId === lib) {
        const now = { ...get().canvasStates };
        for (const u of updates) {
          if (now[u.node_key] !== next[u.node_key]) continue;
          if (before[u.node_key]) now[u.node_key] = before[u.node_key];
          else delete now[u.node_key];
        }
        set({ canvasStates: now });
      }
      get().showToast(`节点位置保存失败：${errorText(e)}`);
    }
  },

  clearCanvasPositions: async () => {
    const lib = get().activeLibId;
    if (lib == null) return;
    try {
      await api.clearCanvasPositions(lib);
    } catch (e) {
      get().showToast(`恢复自动布局失败：${errorText(e)}`);
      return;
    }
    if (get().activeLibId !== lib) return;
    const cleared: Record<string, CanvasNodeState> = {};
    for (const [key, s] of Object.entries(get().canvasStates)) cleared[key] = { ...s, x: null, y: null };
    set({ canvasStates: cleared });
    get().showToast("已恢复自动布局");
  },
});
