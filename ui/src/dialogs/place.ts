// How the file dialogs name the library root.
import type { AppState } from "../stores/appStore";

export const selectLibraryName = (s: AppState) => s.libraries.find((l) => l.id === s.activeLibId)?.name ?? "";

export function rootLabel(libraryName: string): string {
  return `根目录 · ${libraryName || "素材库"}`;
}
