// The page's one store of application state, built from its slices. Screens read it through
// selectors defined at module scope; scripts outside the screens use `appStore.getState()`.

import { createStore, useStore } from "zustand";
import type { StoreContext } from "./context";
import { prefsStore, setPrefsWriteFailureNotice, type PrefsStore } from "./prefsStore";
import { assetsSlice, type AssetsSlice } from "./slices/assets";
import { canvasSlice, type CanvasSlice } from "./slices/canvas";
import { cleanupSlice, type CleanupSlice } from "./slices/cleanup";
import { dialogsSlice, type DialogsSlice } from "./slices/dialogs";
import { foldersSlice, type FoldersSlice } from "./slices/folders";
import { librarySlice, type LibrarySlice } from "./slices/library";
import { organiseSlice, type OrganiseSlice } from "./slices/organise";
import { reportsSlice, type ReportsSlice } from "./slices/reports";
import { selectionSlice, type SelectionSlice } from "./slices/selection";
import { toastSlice, type ToastSlice } from "./slices/toast";

export type AppState = LibrarySlice &
  AssetsSlice &
  SelectionSlice &
  OrganiseSlice &
  FoldersSlice &
  CanvasSlice &
  CleanupSlice &
  ReportsSlice &
  DialogsSlice &
  ToastSlice;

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
export type { UndoAction } from "./slices/toast";
export type { ConfirmRequest } from "./slices/dialogs";
export type { FolderOpsRequest, NamePromptRequest } from "./slices/folders";
export type { MainView, ViewMode } from "./slices/library";
