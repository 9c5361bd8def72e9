import type { Slice } from "../context";
import type { ToastSlice } from "../state";

export const TOAST_MS = 4200;
export const TOAST_UNDO_MS = 6500;

export const toastSlice: Slice<ToastSlice> = (ctx) => (set, get) => {
  const cancelTimer = () => {
    if (ctx.toastTimer !== null) clearTimeout(ctx.toastTimer);
    ctx.toastTimer = null;
  };
  return {
    toast: null,
    undoAction: null,
    showToast: (text, undo = null) => {
      cancelTimer();
      set({ toast: text, undoAction: undo ?? null });
      if (text) {
        ctx.toastTimer = setTimeout(
          () => {
            ctx.toastTimer = null;
            set({ toast: null, undoAction: null });
          },
          undo ? TOAST_UNDO_MS : TOAST_MS,
        );
      }
    },
    runUndo: async () => {
      const undo = get().undoAction;
      if (!undo) return;
      cancelTimer();
      set({ toast: null, undoAction: null });
      await undo.run();
    },
  };
};
