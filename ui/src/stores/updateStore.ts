// The updater's page state: the badge (a newer version is known) and the update dialog, which walks
// through seven phases. Commands answer at once; a download's outcome arrives only as events, which
// the dialog feeds into onProgress / onDone / onAvailable for the whole life of the page.
import { createStore } from "zustand/vanilla";
import { api } from "../api/client";
import type { CheckResult, UpdateDone, UpdateProgress } from "../api/types";
import { errorText } from "../lib/errors";

export type UpdatePhase = "checking" | "latest" | "available" | "downloading" | "downloaded" | "installing" | "error";

export interface UpdatePackage {
  path: string;
  sha256: string;
  size: number;
  version: string;
}

export interface UpdateState {
  hasUpdate: boolean;
  latest: string | null;
  open: boolean;
  phase: UpdatePhase;
  check: CheckResult | null;
  message: string;
  progress: UpdateProgress | null;
  pkg: UpdatePackage | null;
  notesExpanded: boolean;
  /** A check has been started since the dialog was last opened. */
  checkedThisOpening: boolean;
  setAvailable(version: string): void;
  openModal(): void;
  closeModal(): void;
  runCheck(): Promise<void>;
  download(): Promise<void>;
  cancel(): Promise<void>;
  install(): Promise<void>;
  toggleNotes(): void;
  onProgress(p: UpdateProgress): void;
  onDone(p: UpdateDone): void;
  onAvailable(c: CheckResult): void;
}

/** The program's own version, shown until a check has answered. */
export const OWN_VERSION = "0.2.1";
export const NO_PACKAGE = "当前系统暂无更新包";

const cut = (e: unknown, n: number) => errorText(e).slice(0, n);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export const assetSize = (check: CheckResult | null) => count(check?.asset?.size);

export function createUpdateStore() {
  return createStore<UpdateState>()((set, get) => ({
    hasUpdate: false,
    latest: null,
    open: false,
    phase: "checking",
    check: null,
    message: "",
    progress: null,
    pkg: null,
    notesExpanded: false,
    checkedThisOpening: false,

    setAvailable: (version) => set({ hasUpdate: true, latest: version }),

    // Every opening starts exactly one check, whatever phase the last opening ended in.
    openModal: () => {
      if (get().open) return;
      set({ open: true, checkedThisOpening: true });
      void get().runCheck();
    },
    closeModal: () => {
      if (get().phase === "installing") return;
      set({ open: false, checkedThisOpening: false });
    },

    runCheck: async () => {
      set({ phase: "checking", message: "", notesExpanded: false, progress: null });
      let check: CheckResult;
      try {
        check = await api.updateCheck(true);
      } catch (e) {
        set({ phase: "error", message: `检查更新失败：${cut(e, 80)}` });
        return;
      }
      set({ check });
      if (check.error) set({ phase: "error", message: check.error });
      else if (check.has_update) set({ phase: "available" });
      else if (check.newer && !check.asset) set({ phase: "error", message: NO_PACKAGE });
      else set({ phase: "latest" });
    },

    download: async () => {
      const total = assetSize(get().check);
      set({ message: "", phase: "downloading", progress: { phase: "download", downloaded: 0, total, percent: 0 } });
      try {
        await api.updateDownload();
      } catch (e) {
        set({ phase: "error", message: cut(e, 100) });
      }
    },

    // The dialog changes only when the back end's "update-done" arrives.
    cancel: async () => {
      try {
        await api.updateCancel();
      } catch {
        /* the event tells the outcome */
      }
    },

    install: async () => {
      set({ phase: "installing", message: "" });
      try {
        await api.updateInstall();
      } catch (e) {
        set({ phase: "downloaded", message: cut(e, 140) });
      }
    },

    toggleNotes: () => set({ notesExpanded: !get().notesExpanded }),

    onProgress: (p) => set({ progress: p }),

    onDone: (p) => {
      if (p.ok === true && typeof p.path === "string" && p.path !== "") {
        set({
          pkg: { path: p.path, sha256: text(p.sha256), size: count(p.size), version: text(p.version) },
          phase: "downloaded",
        });
      } else if (p.cancelled === true) {
        set({ phase: "available", message: "已取消下载" });
      } else {
        set({ phase: "error", message: text(p.error) || "下载失败，请重试" });
      }
    },

    onAvailable: (c) => {
      if (c.has_update && c.latest) get().setAvailable(c.latest);
    },
  }));
}

export type UpdateStore = ReturnType<typeof createUpdateStore>;
export const updateStore = createUpdateStore();

/** "{downloaded} / {total} · {percent}%" with a known total, the downloaded size alone, or nothing. */
export function progressText(p: UpdateProgress | null, formatBytes: (n: number) => string): string {
  const downloaded = count(p?.downloaded);
  const total = count(p?.total);
  if (total > 0) return `${formatBytes(downloaded)} / ${formatBytes(total)} · ${count(p?.percent)}%`;
  return downloaded > 0 ? formatBytes(downloaded) : "";
}
