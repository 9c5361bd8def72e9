// What the page remembers for the user on this machine: theme, sizes, and per asset a rating,
// a note and a mark. One local-storage key, read once at start; the back end never sees it.

import { createStore, useStore } from "zustand";

export const PREFS_KEY = "corvel.ui.v1";
/** A stored text that would not parse is kept here, so nothing the user saved is lost unseen. */
export const PREFS_BACKUP_KEY = "corvel.ui.v1.unreadable";

export type Theme = "dark" | "light";

export interface StoredPrefs {
  theme: Theme;
  sidebarWidth: number;
  thumbSize: number;
  ratings: Record<string, number>;
  notes: Record<string, string>;
  marked: Record<string, true>;
}

export interface PrefsState extends StoredPrefs {
  previewOpen: boolean;
  batchAutoOpen: boolean;
  setTheme(theme: Theme): void;
  toggleTheme(): void;
  setSidebarWidth(px: number): void;
  setThumbSize(px: number): void;
  setRating(assetId: string, n: number): void;
  setNote(assetId: string, text: string): void;
  setMarked(assetIds: string[], on: boolean): void;
  clearMarked(): void;
  /** Moves ratings, notes and marks from old asset ids to new ones after a rename or move. */
  rekeyAssets(moves: Record<string, string>): void;
  persist(): void;
  openPreview(): void;
  closePreview(): void;
  setBatchAutoOpen(on: boolean): void;
}

export const SIDEBAR_DEFAULT = 236;
export const SIDEBAR_MIN = 190;
export const SIDEBAR_MAX = 420;
export const THUMB_DEFAULT = 176;
export const THUMB_MIN = 128;
export const THUMB_MAX = 320;

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

export const defaultPrefs = (): StoredPrefs => ({
  theme: "dark",
  sidebarWidth: SIDEBAR_DEFAULT,
  thumbSize: THUMB_DEFAULT,
  ratings: {},
  notes: {},
  marked: {},
});

function sizeFrom(value: unknown, fallback: number, lo: number, hi: number): number {
  const n = Number(value);
  return clamp(!n || Number.isNaN(n) ? fallback : n, lo, hi);
}

function objectFrom<T>(value: unknown): Record<string, T> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, T>) : {};
}

/** The stored members read from a parsed value, each bounded or defaulted on its own. */
export function prefsFrom(raw: unknown): StoredPrefs {
  const o = objectFrom<unknown>(raw);
  return {
    theme: o.theme === "light" ? "light" : "dark",
    sidebarWidth: sizeFrom(o.sidebarWidth, SIDEBAR_DEFAULT, SIDEBAR_MIN, SIDEBAR_MAX),
    thumbSize: sizeFrom(o.thumbSize, THUMB_DEFAULT, THUMB_MIN, THUMB_MAX),
    ratings: objectFrom<number>(o.ratings),
    notes: objectFrom<string>(o.notes),
    marked: objectFrom<true>(o.marked),
  };
}

/** The subset of the Web Storage interface the store needs. */
export interface PrefsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function browserStorage(): PrefsStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadPrefs(storage: PrefsStorage | null): StoredPrefs {
  if (!storage) return defaultPrefs();
  let text: string | null;
  try {
    text = storage.getItem(PREFS_KEY);
  } catch {
    return defaultPrefs();
  }
  if (text == null) return defaultPrefs();
  try {
    return prefsFrom(JSON.parse(text));
  } catch {
    try {
      storage.setItem(PREFS_BACKUP_KEY, text);
    } catch {
      // Nowhere to keep it; the defaults still let the page run.
    }
    console.warn("[corvel] stored preferences unreadable; kept under", PREFS_BACKUP_KEY);
    return defaultPrefs();
  }
}

export function applyTheme(theme: Theme): void {
  if (typeof document !== "undefined") document.documentElement.setAttribute("data-theme", theme);
}

let writeFailureNotice: (text: string) => void = () => undefined;

/** Where a failed save is told; the application store points it at its toast. */
export function setPrefsWriteFailureNotice(notice: (text: string) => void): void {
  writeFailureNotice = notice;
}

export const PREFS_WRITE_FAILED = "无法保存本地偏好（评分、备注、标记仅在本次打开期间有效）";

export function createPrefsStore(storage: PrefsStorage | null = browserStorage()) {
  let toldWriteFailure = false;
  const initial = loadPrefs(storage);
  applyTheme(initial.theme);

  return createStore<PrefsState>()((set, get) => {
    const save = () => {
      const s = get();
      const stored: StoredPrefs = {
        theme: s.theme,
        sidebarWidth: s.sidebarWidth,
        thumbSize: s.thumbSize,
        ratings: s.ratings,
        notes: s.notes,
        marked: s.marked,
      };
      try {
        if (!storage) throw new Error("no local storage");
        storage.setItem(PREFS_KEY, JSON.stringify(stored));
      } catch (e) {
        if (!toldWriteFailure) {
          toldWriteFailure = true;
          console.warn("[corvel] preferences not saved:", e);
          writeFailureNotice(PREFS_WRITE_FAILED);
        }
      }
    };
    const change = (patch: Partial<StoredPrefs>) => {
      set(patch);
      save();
    };

    return {
      ...initial,
      previewOpen: false,
      batchAutoOpen: false,
      setTheme: (theme) => {
        applyTheme(theme);
        change({ theme });
      },
      toggleTheme: () => get().setTheme(get().theme === "dark" ? "light" : "dark"),
      setSidebarWidth: (px) => set({ sidebarWidth: clamp(Math.round(px), SIDEBAR_MIN, SIDEBAR_MAX) }),
      setThumbSize: (px) => change({ thumbSize: clamp(Math.round(px), THUMB_MIN, THUMB_MAX) }),
      setRating: (assetId, n) => {
        const ratings = { ...get().ratings };
        if (n <= 0) delete ratings[assetId];
        else ratings[assetId] = clamp(Math.round(n), 1, 5);
        change({ ratings });
      },
      setNote: (assetId, text) => {
        const notes = { ...get().notes };
        if (text === "") delete notes[assetId];
        else notes[assetId] = text;
        change({ notes });
      },
      setMarked: (assetIds, on) => {
        const marked = { ...get().marked };
        for (const id of assetIds) {
          if (on) marked[id] = true;
          else delete marked[id];
        }
        change({ marked });
      },
      clearMarked: () => change({ marked: {} }),
      rekeyAssets: (moves) => {
        const s = get();
        let touched = false;
        const move = <T>(table: Record<string, T>): Record<string, T> => {
          const olds = Object.keys(moves).filter((id) => Object.hasOwn(table, id) && moves[id] !== id);
          if (olds.length === 0) return table;
          touched = true;
          const next = { ...table };
          const carried = olds.map((id) => [moves[id], table[id]] as const);
          for (const id of olds) delete next[id];
          for (const [id, value] of carried) next[id] = value;
          return next;
        };
        const patch = { ratings: move(s.ratings), notes: move(s.notes), marked: move(s.marked) };
        if (touched) change(patch);
      },
      persist: save,
      openPreview: () => set({ previewOpen: true }),
      closePreview: () => set({ previewOpen: false }),
      setBatchAutoOpen: (on) => set({ batchAutoOpen: on }),
    };
  });
}

export type PrefsStore = ReturnType<typeof createPrefsStore>;

export const prefsStore = createPrefsStore();

export function usePrefs<T>(selector: (s: PrefsState) => T): T {
  return useStore(prefsStore, selector);
}
