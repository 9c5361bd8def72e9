// The back end's records as the page reads them (field names as they come over the bridge).

export type Id = string;

export interface AppInfo {
  data_dir: string;
  db_path: string;
  platform: string;
  version: string;
}

export interface LibraryRecord {
  id: number;
  path: string;
  name: string;
  added_at: number;
  last_scanned_at: number | null;
  active: boolean;
  asset_count: number;
}

export interface TagRecord {
  id: Id;
  name: string;
  color: string | null;
  count: number;
}

export interface AssetRecord {
  id: Id;
  library_id: number;
  rel_path: string;
  name: string;
  ext: string;
  kind: string;
  size: number;
  mtime: number;
  ctime: number;
  width: number | null;
  height: number | null;
  duration_ms: number | null;
  favorite: boolean;
  missing: boolean;
  created_at: number;
  tags: TagRecord[];
  color: string | null;
  color_family: string | null;
}

export interface SmartFolder {
  id: Id;
  name: string;
  icon: string | null;
  rules_json: string;
  enabled: boolean;
  created_at: number;
  updated_at: number;
}

export type SortField = "mtime" | "name" | "size" | "kind";
export type SortDir = "asc" | "desc";
export interface SortSpec {
  field: SortField | string;
  dir: SortDir | string;
}

export interface Rule {
  field: string;
  op: string;
  value: unknown;
}
export interface RuleGroup {
  match: string;
  rules: (Rule | RuleGroup)[];
  sort?: SortSpec;
}

export interface SearchResult {
  assets: AssetRecord[];
  total: number;
  elapsed_ms: number;
}

export interface ScanSummary {
  total: number;
  added: number;
  updated: number;
  unchanged: number;
  moved: number;
  missing: number;
  by_kind: Record<string, number>;
}

export interface ArchiveEntry {
  name: string;
  size: number;
  is_dir: boolean;
}
export interface ArchiveListing {
  total: number;
  truncated: boolean;
  limit: number;
  entries: ArchiveEntry[];
}
export interface AssetInfo {
  asset_id: Id;
  name: string;
  ext: string;
  kind: string;
  size: number;
  mtime: number;
  missing: boolean;
  width: number | null;
  height: number | null;
  duration_ms: number | null;
  archive?: ArchiveListing;
}

export interface DocText {
  text: string;
  truncated: boolean;
}

export interface CanvasNodeState {
  node_key: string;
  x: number | null;
  y: number | null;
  collapsed: boolean;
}
export interface NodePosUpdate {
  node_key: string;
  x: number;
  y: number;
}

export interface FolderEntry {
  rel_path: string;
  name: string;
  depth: number;
  has_children: boolean;
}

export interface AssetFile {
  path: string;
  kind: string;
  name: string;
  rel_path: string;
  ext: string;
}

export type ConflictMode = "both" | "replace" | "cancel";
export type ImportMode = "copy" | "move";

export interface ImportResult {
  ok: boolean;
  mode: string;
  conflict: string;
  target: string;
  items: unknown[];
  skipped: unknown[];
  cancelled: number;
  scan?: { total?: number; added?: number; moved?: number; missing?: number };
}

export interface MovedAsset {
  action: string;
  from: string;
  id: Id;
  name: string;
  rel_path: string;
}
export interface SkippedAsset {
  id: Id;
  name: string;
  reason: string;
}
export interface MoveResult {
  ok: boolean;
  moved: MovedAsset[];
  skipped: SkippedAsset[];
  target: string;
}

export interface RenameResult {
  ok?: boolean;
  unchanged?: boolean;
  from?: string;
  name?: string;
  rel_path?: string;
}

export interface FolderResult {
  ok: boolean;
  rel_path: string;
  name?: string;
  from?: string;
}

export interface CreateFileResult {
  ok: boolean;
  rel_path: string;
  name: string;
  scan?: unknown;
}

export interface DeleteFolderResult {
  ok: boolean;
  rel_path: string;
  trash_path: string;
  manifest: string;
  assets: number;
  bytes: number;
  restorable: boolean;
}

export interface TrashResult {
  moved: number;
  skipped: unknown[];
  trash_dir: string;
  items: unknown[];
}

export type KeepPolicy = "keep_newest" | "keep_oldest" | "keep_shortest";

export interface DuplicateGroup {
  hash: string;
  size: number;
  count: number;
  wasted: number;
  items: AssetRecord[];
}
export interface DuplicateReport {
  library_id: number;
  candidate_files: number;
  group_count: number;
  duplicate_files: number;
  total_wasted: number;
  elapsed_ms: number;
  groups: DuplicateGroup[];
}

export interface PrecheckItem {
  id: string;
  label: string;
  detail: string;
  ok: boolean;
}
export interface PrecheckReport {
  ok: boolean;
  free_bytes: number;
  needed_bytes: number;
  same_volume: boolean;
  trash_root: string;
  checks: PrecheckItem[];
}
export interface PlanCopy {
  asset_id: Id;
  name: string;
  rel_path: string;
  size: number;
  [key: string]: unknown;
}
export interface CleanupPlanGroup {
  group_hash: string;
  hash: string;
  size: number;
  count: number;
  wasted: number;
  kept: PlanCopy;
  remove: PlanCopy[];
}
export interface CleanupPlan {
  library_id: number;
  library_root: string;
  policy: KeepPolicy | string;
  policy_label: string;
  policies: unknown;
  total_groups: number;
  selected_groups: number;
  keep_count: number;
  remove_count: number;
  freed_bytes: number;
  elapsed_ms: number;
  groups: CleanupPlanGroup[];
  items: { asset_id: Id; hash: string; [key: string]: unknown }[];
  kept: unknown[];
  precheck: PrecheckReport;
}
export interface CleanupResult {
  ok: boolean;
  batch_id?: string;
  library_id?: number;
  policy?: string;
  moved: number;
  freed_bytes?: number;
  elapsed_ms?: number;
  manifest_path?: string;
  trash_dir?: string;
  items?: unknown[];
  stage?: string;
  rolled_back?: boolean;
  error?: string;
  precheck?: PrecheckReport;
}
export interface CleanupBatch {
  batch_id: string;
  created_at: number;
  policy: string;
  policy_label: string;
  library_id: number;
  moved: number;
  total_bytes: number;
  restored: boolean;
  restored_at: number | null;
  rolled_back: boolean;
  trash_dir: string;
  items: unknown[];
}
export interface CleanupBatchList {
  batches: CleanupBatch[];
  trash_root: string;
}
export interface RestoreResult {
  ok: boolean;
  batch_id?: string;
  restored?: number;
  verified?: number;
  items?: unknown[];
  total_bytes?: number;
  rollback_errors?: unknown[];
  stage?: string;
  error?: string;
}

export interface PerfScan {
  ts: number;
  mode: string;
  elapsed_ms: number;
  total: number;
  added: number;
  updated: number;
  unchanged: number;
  missing: number;
}
export interface PerfBench {
  asset_count: number;
  scan_ms: number | null;
  rescan_ms: number | null;
  rescan2_ms: number | null;
  worst_p95_ms: number | null;
  dup_ms: number | null;
  cleanup_preview_ms: number | null;
}
/** Every key may be absent in a report from an older data folder. */
export interface PerfReport {
  startup?: { median_ms: number | null; recent_ms: number[]; samples: number };
  scans?: PerfScan[];
  search?: { samples: number; p95_ms: number | null; p50_ms: number | null; avg_ms: number | null; max_ms: number | null };
  bench?: PerfBench | null;
  db?: { assets: number; libraries: number; tags: number; smart_folders: number; db_size_bytes: number };
  safe_trash?: { batches: number; total_bytes: number };
  app_version?: string;
  diagnostics_dir?: string;
  [key: string]: unknown;
}

export interface ExportResult {
  ok: boolean;
  package: string;
  files_count: number;
  zip_bytes?: number;
  folder?: string;
  zip?: string;
  diagnostics_files?: { name: string }[];
  [key: string]: unknown;
}

export interface UpdateAsset {
  format: string;
  sha256: string;
  size: number;
  url: string;
}
export interface CheckResult {
  asset: UpdateAsset | null;
  checked_at: number;
  current: string;
  error: string | null;
  from_cache: boolean;
  has_update: boolean;
  latest: string | null;
  newer: boolean;
  notes: string[] | null;
  platform: string;
  released: string | null;
  /** Only in `update_last_check`, once, after an installation failed: the reason. */
  install_error?: string;
}

export interface UpdateProgress {
  phase?: string;
  downloaded?: number;
  total?: number;
  percent?: number;
  error?: string;
  [key: string]: unknown;
}
export type UpdateDone = Record<string, unknown>;
