// The shape of the page's state: one interface per slice, and the whole state composed from them.
// Types only, so the slices and what they share can all name the whole state without importing the store.

import type {
  AppInfo,
  AssetRecord,
  CanvasNodeState,
  CleanupBatch,
  CleanupPlan,
  CleanupResult,
  ConflictMode,
  DuplicateReport,
  ExportResult,
  FolderEntry,
  KeepPolicy,
  LibraryRecord,
  NodePosUpdate,
  PerfReport,
  RestoreResult,
  ScanSummary,
  SmartFolder,
  SortSpec,
  TagRecord,
} from "../api/types";
import type { DropRequest, DropState } from "../drop/rules";
import type { Filter } from "../lib/filter";

export type MainView = "assets" | "canvas";
export type ViewMode = "grid" | "list";

export interface LibrarySlice {
  ready: boolean;
  /** The text of the last failed boot, for the boot screen; null while booting or after success. */
  bootError: string | null;
  view: MainView;
  viewMode: ViewMode;
  appInfo: AppInfo | null;
  libraries: LibraryRecord[];
  activeLibId: number | null;
  durationsChecked: Record<number, true>;
  scanning: boolean;
  scanProgress: string;
  boot(): Promise<void>;
  refreshActive(): Promise<void>;
  selectLibrary(id: number): Promise<void>;
  addLibraryAndScan(path: string): Promise<boolean>;
  scanActive(): Promise<ScanSummary | null>;
  setView(view: MainView): void;
  setViewMode(mode: ViewMode): void;
}

export interface AssetsSlice {
  allAssets: AssetRecord[];
  assets: AssetRecord[];
  tags: TagRecord[];
  smartFolders: SmartFolder[];
  filter: Filter;
  sort: SortSpec;
  searchMeta: { elapsedMs: number; total: number } | null;
  recompute(): Promise<void>;
  setSort(sort: SortSpec): Promise<void>;
  setFilter(filter: Filter): Promise<void>;
}

export interface SelectionSlice {
  selected: string[];
  detailId: string | null;
  setSelected(ids: string[]): void;
  toggleSelect(id: string, additive: boolean): void;
  setDetailId(id: string | null): void;
}

export interface OrganiseSlice {
  toggleFavorite(assetIds: string[], value?: boolean): Promise<void>;
  /** Answers whether the tag was added; a failure has shown its error text as a toast. */
  addTagToAssets(name: string, assetIds: string[]): Promise<boolean>;
  removeTagFromAssets(tagId: string, assetIds: string[]): Promise<void>;
  batchSetTag(tagId: string, assetIds: string[], add: boolean): Promise<void>;
  createTag(name: string): Promise<TagRecord | null>;
  renameTag(tagId: string, name: string): Promise<boolean>;
  deleteTag(tagId: string): Promise<void>;
  saveSmartFolder(id: string | null, name: string, rulesJson: string, enabled?: boolean | null): Promise<SmartFolder | null>;
  toggleSmartFolder(id: string, enabled: boolean): Promise<void>;
  deleteSmartFolder(id: string): Promise<void>;
  seedAcceptanceDemo(): Promise<void>;
}

/** The folder dialog's request; no mode counts as "create", no target as the library root. */
export interface FolderOpsRequest {
  mode?: "create" | "rename" | "move";
  target?: string;
}

/** The name dialog's request: a new file in `parent`, or a rename of `assetId` from `initial`. */
export type NamePromptRequest =
  | { mode: "create-file"; parent: string }
  | { mode: "rename-asset"; assetId: string; initial: string };

export interface FoldersSlice {
  folders: FolderEntry[];
  folderOps: FolderOpsRequest | null;
  folderBusy: boolean;
  dropState: DropState | null;
  dropOverRel: string | null;
  namePrompt: NamePromptRequest | null;
  reloadFolders(): Promise<void>;
  runDrop(mode: string, conflict: ConflictMode | string): Promise<string | null>;
  createFile(parentRel: string, name: string): Promise<string | null>;
  renameAssetById(assetId: string, newName: string): Promise<string | null>;
  moveAssetsTo(assetIds: string[], targetRel: string, conflict: ConflictMode | string): Promise<string | null>;
  deleteFolderToTrash(relPath: string): Promise<string | null>;
  createFolder(parentRel: string, name: string): Promise<string | null>;
  renameFolderPath(relPath: string, newName: string): Promise<string | null>;
  moveFolderPath(relPath: string, newParent: string): Promise<string | null>;
  setDropOver(rel: string | null): void;
  openDropState(request: DropRequest): void;
  closeDropState(): void;
  openNamePrompt(request: NamePromptRequest): void;
  closeNamePrompt(): void;
  openFolderOps(request: FolderOpsRequest): void;
  closeFolderOps(): void;
  assetAbsPath(asset: Pick<AssetRecord, "library_id" | "rel_path">): string | null;
}

export interface CanvasSlice {
  canvasStates: Record<string, CanvasNodeState>;
  toggleCanvasCollapsed(nodeKey: string, collapsed: boolean): Promise<void>;
  saveCanvasPositions(updates: NodePosUpdate[]): Promise<void>;
  clearCanvasPositions(): Promise<void>;
}

export interface CleanupSlice {
  dupOpen: boolean;
  dupReport: DuplicateReport | null;
  dupLoading: boolean;
  cleanupPolicy: KeepPolicy;
  cleanupPlan: CleanupPlan | null;
  cleanupPlanLoading: boolean;
  /** Why the last plan request failed, shown where it was asked for; cleared by the next one. */
  cleanupPlanError: string | null;
  cleanupBusy: boolean;
  cleanupResult: CleanupResult | null;
  cleanupRestore: RestoreResult | null;
  cleanupBatches: CleanupBatch[];
  cleanupBatchesLoading: boolean;
  openDupModal(): void;
  closeDupModal(): void;
  loadDuplicates(): Promise<void>;
  trashDuplicates(assetIds: string[]): Promise<void>;
  setCleanupPolicy(policy: KeepPolicy): void;
  previewCleanup(groupHashes?: string[] | null): Promise<void>;
  executeCleanup(): Promise<void>;
  closeCleanupPlan(): void;
  restoreBatch(batchId: string): Promise<void>;
  refreshCleanupBatches(): Promise<void>;
}

export interface ReportsSlice {
  perfOpen: boolean;
  perfState: PerfReport | null;
  perfLoading: boolean;
  exporting: boolean;
  exportResult: ExportResult | null;
  openPerfModal(): void;
  closePerfModal(): void;
  loadPerf(): Promise<void>;
  exportDiagnostics(targetDir: string): Promise<ExportResult | null>;
}

/** The shared confirm box's request. */
export interface ConfirmRequest {
  title: string;
  body: string;
  detail?: string;
  confirmLabel: string;
  danger?: boolean;
  /** May take time; its outcome is the caller's business. */
  onConfirm: () => void | Promise<void>;
}

export interface DialogsSlice {
  confirmState: ConfirmRequest | null;
  tagModalOpen: boolean;
  sfModal: { open: boolean; editingId: string | null };
  askConfirm(request: ConfirmRequest): void;
  closeConfirm(): void;
  openTagModal(): void;
  closeTagModal(): void;
  openSfModal(id?: string | null): void;
  closeSfModal(): void;
}

export interface UndoAction {
  label: string;
  run: () => Promise<void> | void;
}

export interface ToastSlice {
  toast: string | null;
  undoAction: UndoAction | null;
  showToast(text: string, undo?: UndoAction | null): void;
  runUndo(): Promise<void>;
}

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
