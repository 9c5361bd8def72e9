// The page's one store of application state, built from its slices. Screens read it through
// selectors defined at module scope; scripts outside the screens use `appStore.getState()`.

import { createStore, useStore } from "zustand";
import type { StoreContext } from "./context";
import { prefsStore, setPrefsWriteFailureNotice, type PrefsStore } from "./prefsStore";
import { assetsSlice } from "./slices/assets";
import { canvasSlice } from "./slices/canvas";
import { cleanupSlice } from "./slices/cleanup";
import { dialogsSlice } from "./slices/dialogs";
import { foldersSlice } from "./slices/folders";
import { librarySlice } from "./slices/library";
import { organiseSlice } from "./slices/organise";
import { reportsSlice } from "./slices/reports";
import { selectionSlice } from "./slices/selection";
import { toastSlice } from "./slices/toast";
import type { AppState } from "./state";

export function createAppStore(prefs: PrefsStore = prefsStore) {
  const ctx: StoreContext = { filterSeq: 0, toastTimer: null, prefs };
  return createStore<AppState>()((...a) => ({
    ...librarySlice(ctx)(...a),
    ...assetsSlice(ctx)(...a),
    ...selectionSlice(ctx)(...a),
    ...organiseSlice(ctx)(...a),
    ...foldersSlice(ctx)(...a),
    ...canvasSlice(ctx)(...a),
    ...cleanupSlice(ctx)(...a),
    ...reportsSlice(ctx)(...a),
    ...dialogsSlice(ctx)(...a),
    ...toastSlice(ctx)(...a),
  }));
}

export type AppStore = ReturnType<typeof createAppStore>;

export const appStore = createAppStore();

setPrefsWriteFailureNotice((text) => appStore.getState().showToast(text));

export function useApp<T>(selector: (s: AppState) => T): T {
  return useStore(appStore, selector);
}

export type { Filter } from "../lib/filter";
export type { DropRequest, DropState } from "../drop/rules";
export type {
  AppState,
  ConfirmRequest,
  FolderOpsRequest,
  MainView,
  NamePromptRequest,
  UndoAction,
  ViewMode,
} from "./state";
