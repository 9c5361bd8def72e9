import { invoke } from "./shell";

export interface LibraryRecord {
  id: number;
  path: string;
  name: string;
  added_at: number;
  last_scanned_at: number | null;
  active: boolean;
  asset_count: number;
}

export const api = {
  listLibraries: () => invoke<LibraryRecord[]>("list_libraries"),
  bootReport: () => invoke<{ startup_ms: number }>("boot_report"),
  uiTrace: (msg: string) => invoke<null>("ui_trace", { msg }),
};
