// The command client: the only module that spells back-end command names and argument keys.
// Each operation resolves with the command's JSON answer and rejects with the back end's text.

import { invoke } from "../shell/shell";
import { assetRecordMaker } from "./assetRecords";
import type {
  AppInfo,
  AssetFile,
  AssetInfo,
  AssetRecord,
  CanvasNodeState,
  CheckResult,
  CleanupBatchList,
  CleanupPlan,
  CleanupResult,
  ConflictMode,
  CreateFileResult,
  DeleteFolderResult,
  DocText,
  DuplicateReport,
  ExportResult,
  FolderEntry,
  FolderResult,
  Id,
  ImportResult,
  LibraryRecord,
  MoveResult,
  NodePosUpdate,
  PerfReport,
  RenameResult,
  RestoreResult,
  RuleGroup,
  ScanSummary,
  SearchResult,
  SmartFolder,
  SortSpec,
  TagRecord,
  TrashResult,
} from "./types";

export const DEFAULT_DOC_CHARS = 8000;

export const api = {
  // ---- application and libraries
  appInfo: () => invoke<AppInfo>("app_info"),
  cliArgs: () => invoke<string[]>("cli_args"),
  portableInfo: () => invoke<Record<string, unknown>>("portable_info"),
  listLibraries: () => invoke<LibraryRecord[]>("list_libraries"),
  addLibrary: (path: string) => invoke<LibraryRecord>("add_library", { path }),
  setActiveLibrary: (libraryId: number) => invoke<null>("set_active_library", { libraryId }),
  logClientError: (message: string, stack: string) => invoke<null>("log_client_error", { message, stack }),

  // ---- scanning and content
  scanLibrary: (libraryId: number) => invoke<ScanSummary>("scan_library", { libraryId }),
  ensureVideoDurations: (libraryId: number) => invoke<number>("ensure_video_durations", { libraryId }),
  ensureAssetColors: (libraryId: number) => invoke<number>("ensure_asset_colors", { libraryId }),
  ensureThumbnail: (assetId: Id) => invoke<string | null>("ensure_thumbnail", { assetId }),
  ensurePreviewImage: (assetId: Id) => invoke<string | null>("ensure_preview_image", { assetId }),
  ensureCover: (assetId: Id) => invoke<string | null>("ensure_cover", { assetId }),
  assetInfo: (assetId: Id) => invoke<AssetInfo>("asset_info", { assetId }),
  getDocText: (assetId: Id, maxChars: number = DEFAULT_DOC_CHARS) =>
    invoke<DocText>("get_doc_text", { assetId, maxChars }),

  // ---- queries
  /** `seen`, when given, sees each record as it is made, while the rest of the list still comes. */
  queryAssets: (libraryId: number, rules: RuleGroup | null, seen?: (a: AssetRecord) => void) => {
    const make = assetRecordMaker();
    const each = seen
      ? (a: AssetRecord) => {
          const record = make(a);
          seen(record);
          return record;
        }
      : make;
    return invoke<AssetRecord[]>("query_assets", { libraryId, rules }, each);
  },
  searchAssets: (libraryId: number, query: string, kinds: string[], tagIds: Id[], sort: SortSpec) =>
    invoke<SearchResult>("search_assets", { libraryId, query, kinds, tagIds, sort }),
  getAsset: (assetId: Id) => invoke<AssetRecord>("get_asset", { assetId }),

  // ---- tags and favourites
  listTags: (libraryId: number) => invoke<TagRecord[]>("list_tags", { libraryId }),
  createTag: (name: string, color: string | null = null) => invoke<TagRecord>("create_tag", { name, color }),
  renameTag: (tagId: Id, name: string) => invoke<unknown>("rename_tag", { tagId, name }),
  deleteTag: (tagId: Id) => invoke<null>("delete_tag", { tagId }),
  setAssetTags: (assetIds: Id[], tagId: Id, add: boolean) => invoke<null>("set_asset_tags", { assetIds, tagId, add }),
  setFavorite: (assetIds: Id[], favorite: boolean) => invoke<null>("set_favorite", { assetIds, favorite }),

  // ---- smart folders
  listSmartFolders: () => invoke<SmartFolder[]>("list_smart_folders"),
  saveSmartFolder: (id: Id | null, name: string, rulesJson: string, enabled: boolean | null = null) =>
    invoke<SmartFolder>("save_smart_folder", { id, name, rulesJson, enabled }),
  setSmartFolderEnabled: (id: Id, enabled: boolean) => invoke<SmartFolder>("set_smart_folder_enabled", { id, enabled }),
  deleteSmartFolder: (id: Id) => invoke<null>("delete_smart_folder", { id }),

  // ---- canvas layout
  getCanvasState: (libraryId: number) => invoke<CanvasNodeState[]>("get_canvas_state", { libraryId }),
  saveCanvasPositions: (libraryId: number, updates: NodePosUpdate[]) =>
    invoke<null>("save_canvas_positions", { libraryId, updates }),
  setCanvasCollapsed: (libraryId: number, nodeKey: string, collapsed: boolean) =>
    invoke<null>("set_canvas_collapsed", { libraryId, nodeKey, collapsed }),
  clearCanvasPositions: (libraryId: number) => invoke<null>("clear_canvas_positions", { libraryId }),

  // ---- files and folders
  getAssetFile: (assetId: Id) => invoke<AssetFile>("get_asset_file", { assetId }),
  openAsset: (assetId: Id) => invoke<null>("open_asset", { assetId }),
  revealAsset: (assetId: Id) => invoke<null>("reveal_asset", { assetId }),
  trashAssets: (assetIds: Id[]) => invoke<TrashResult>("trash_assets", { assetIds }),
  importPaths: (libraryId: number, srcPaths: string[], targetRel: string, mode: string, conflict: ConflictMode | string) =>
    invoke<ImportResult>("import_paths", { libraryId, srcPaths, targetRel, mode, conflict }),
  moveAssets: (libraryId: number, assetIds: Id[], targetRel: string, conflict: ConflictMode | string) =>
    invoke<MoveResult>("move_assets", { libraryId, assetIds, targetRel, conflict }),
  renameAsset: (libraryId: number, assetId: Id, newName: string) =>
    invoke<RenameResult>("rename_asset", { libraryId, assetId, newName }),
  createFile: (libraryId: number, parentRel: string, name: string) =>
    invoke<CreateFileResult>("create_file", { libraryId, parentRel, name }),
  listFolders: (libraryId: number) => invoke<FolderEntry[]>("list_folders", { libraryId }),
  createFolder: (libraryId: number, parentRel: string, name: string) =>
    invoke<FolderResult>("create_folder", { libraryId, parentRel, name }),
  renameFolder: (libraryId: number, relPath: string, newName: string) =>
    invoke<FolderResult>("rename_folder", { libraryId, relPath, newName }),
  moveFolder: (libraryId: number, relPath: string, newParent: string) =>
    invoke<FolderResult>("move_folder", { libraryId, relPath, newParent }),
  deleteFolder: (libraryId: number, relPath: string) => invoke<DeleteFolderResult>("delete_folder", { libraryId, relPath }),
  restoreFolder: (libraryId: number, trashPath: string) =>
    invoke<Record<string, unknown>>("restore_folder", { libraryId, trashPath }),

  // ---- duplicates and cleanup
  findDuplicates: (libraryId: number) => invoke<DuplicateReport>("find_duplicates", { libraryId }),
  planCleanup: (libraryId: number, policy: string, groupHashes: string[] | null = null) =>
    invoke<CleanupPlan>("plan_duplicate_cleanup", { libraryId, policy, groupHashes }),
  executeCleanup: (libraryId: number, policy: string, removeIds: Id[]) =>
    invoke<CleanupResult>("execute_duplicate_cleanup", { libraryId, policy, removeIds }),
  listCleanupBatches: () => invoke<CleanupBatchList>("list_cleanup_batches"),
  restoreCleanupBatch: (batchId: string) => invoke<RestoreResult>("restore_cleanup_batch", { batchId }),

  // ---- diagnostics
  bootReport: () => invoke<unknown>("boot_report"),
  uiTrace: (msg: string) => invoke<null>("ui_trace", { msg }),
  uiSelftestReport: (result: unknown) => invoke<null>("ui_selftest_report", { result }),
  perfReport: () => invoke<Record<string, unknown>>("perf_report") as Promise<PerfReport>,
  exportDiagnostics: (targetDir: string) => invoke<ExportResult>("export_diagnostics", { targetDir }),

  // ---- updater
  updateCheck: (force = true) => invoke<CheckResult>("update_check", { force }),
  updateLastCheck: () => invoke<CheckResult | null>("update_last_check"),
  updateDownload: () => invoke<null>("update_download"),
  updateCancel: () => invoke<null>("update_cancel"),
  updateDownloaded: () => invoke<unknown>("update_downloaded"),
  updateInstall: () => invoke<never>("update_install"),
};

export type Api = typeof api;
