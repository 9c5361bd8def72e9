// What every slice shares besides the state: values outside the watched state, and the helpers
// that turn rejections into display text.

import type { StateCreator } from "zustand";
import type { AppState } from "./state";
import type { PrefsStore } from "./prefsStore";

export interface StoreContext {
  /** Raised by each recompute; only the answer of the latest one is applied. */
  filterSeq: number;
  toastTimer: ReturnType<typeof setTimeout> | null;
  prefs: PrefsStore;
}

export type Slice<T> = (ctx: StoreContext) => StateCreator<AppState, [], [], T>;

export const NO_LIBRARY = "请先选择素材库";
export const UNDO_LABEL = "撤销";
