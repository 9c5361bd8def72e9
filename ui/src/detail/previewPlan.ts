// What the preview of one asset loads and shows, decided from its kind, its extension and what the
// back end has answered so far; the component only draws the answer.

import type { ArchiveEntry, AssetInfo, AssetRecord, DocText } from "../api/types";
import type { IconName } from "../components/Icon";
import { formatBytes, formatDateTime, formatDurationMs } from "../lib/format";
import { kindLabel } from "../lib/kinds";

/** Images shown from the file itself (a GIF keeps its animation). */
export const INLINE_IMAGE_EXTS: ReadonlySet<string> = new Set(["jpg", "jpeg", "png", "webp", "gif", "bmp", "svg", "ico"]);
/** Video containers the player is never asked to try. */
export const VIDEO_NEVER_INLINE: ReadonlySet<string> = new Set(["mkv", "avi", "wmv", "flv"]);
export const INLINE_AUDIO_EXTS: ReadonlySet<string> = new Set(["mp3", "wav", "m4a", "aac", "aiff"]);
const PALETTE_KINDS: ReadonlySet<string> = new Set(["image", "video", "pdf"]);

export const DOC_CHAR_LIMIT = 12000;
export const CODE_LINE_LIMIT = 800;
export const ARCHIVE_ROW_LIMIT = 120;

const lower = (ext: string | null | undefined) => (ext ?? "").toLowerCase();
/** The extension as a badge or label shows it: upper case, "" for none. */
export const extLabel = (ext: string | null | undefined) => (ext ?? "").toUpperCase();

export function hasPalette(kind: string): boolean {
  return PALETTE_KINDS.has(kind);
}

export function kindIcon(kind: string): IconName {
  switch (kind) {
    case "image":
    case "raw":
      return "image";
    case "video":
      return "video";
    case "audio":
      return "audio";
    case "pdf":
      return "pdf";
    case "doc":
    case "code":
      return "doc";
    case "psd":
      return "design";
    case "archive":
      return "layers";
    default:
      return "file";
  }
}

/** The back-end answers one asset's preview waits for, asked in this order. */
export type LoadStep = "file" | "preview" | "info" | "cover" | "doc";

export function loadSteps(kind: string, ext: string): LoadStep[] {
  switch (kind) {
    case "image":
      return INLINE_IMAGE_EXTS.has(lower(ext)) ? ["file"] : ["preview"];
    case "video":
      return ["file", "info"];
    case "audio":
      return ["file", "info", "cover"];
    case "pdf":
      return ["preview"];
    case "doc":
    case "code":
      return ["doc"];
    case "psd":
    case "raw":
      return ["preview", "info"];
    case "archive":
    case "font":
      return ["info"];
    default:
      return [];
  }
}

/** Steps whose failure only means "no answer"; a failure of any other step is shown. */
export const OPTIONAL_STEPS: ReadonlySet<LoadStep> = new Set(["info", "cover"]);

export interface PreviewData {
  filePath: string | null;
  previewPath: string | null;
  doc: DocText | null;
  error: string | null;
  info: AssetInfo | null;
  coverPath: string | null;
  loading: boolean;
  mediaError: boolean;
}

export const emptyPreviewData = (): PreviewData => ({
  filePath: null,
  previewPath: null,
  doc: null,
  error: null,
  info: null,
  coverPath: null,
  loading: true,
  mediaError: false,
});

export type ImageSource = "file" | "preview" | "thumb";

export type PreviewView =
  | { type: "image"; source: ImageSource; pdf?: boolean }
  | { type: "fallback"; icon: IconName; text: string; box: string }
  | { type: "video" }
  | { type: "audio"; cover: boolean }
  | { type: "code" }
  | { type: "doc" }
  | { type: "card"; title: string; reason?: string; cover?: boolean; sample?: boolean; box: string };

const OPEN_WITH_SYSTEM = "可用系统应用打开";

/** What the preview shows for the asset now; `hasThumb` is whether its thumbnail URL is known. */
export function previewView(kind: string, ext: string, d: PreviewData, hasThumb: boolean): PreviewView {
  const e = lower(ext);
  const EXT = extLabel(ext);
  switch (kind) {
    case "image": {
      const source: ImageSource | null =
        INLINE_IMAGE_EXTS.has(e) && d.filePath ? "file" : d.previewPath ? "preview" : hasThumb ? "thumb" : null;
      if (source) return { type: "image", source };
      const text = d.loading ? "生成缩略图中…" : "暂不支持预览该图片格式";
      return { type: "fallback", icon: "image", text, box: "pv-image" };
    }
    case "video": {
      const tried = !VIDEO_NEVER_INLINE.has(e);
      if (tried && d.filePath && !d.mediaError) return { type: "video" };
      if (d.loading && !d.filePath && tried) {
        return { type: "fallback", icon: "video", text: "读取视频中…", box: "pv-video-box" };
      }
      const reason = tried ? "该视频编码无法在应用内解码，可用系统应用打开" : `${EXT} 容器 / 编码不支持应用内播放，可用系统应用打开`;
      return { type: "card", title: "应用内不能播放该视频", reason, box: "pv-video-box" };
    }
    case "audio": {
      const playable = INLINE_AUDIO_EXTS.has(e);
      if (playable && d.filePath && !d.mediaError) return { type: "audio", cover: !!d.coverPath };
      if (d.loading && !d.info && playable && !d.mediaError) {
        return { type: "fallback", icon: "audio", text: "读取音频中…", box: "pv-audio" };
      }
      const reason = d.mediaError ? "该音频编码无法在应用内解码，可用系统应用打开" : `${EXT} 格式不支持应用内播放，可用系统应用打开`;
      return { type: "card", title: "应用内不能播放该音频", reason, cover: !!d.coverPath, box: "pv-audio" };
    }
    case "pdf": {
      if (d.previewPath) return { type: "image", source: "preview", pdf: true };
      if (hasThumb) return { type: "image", source: "thumb", pdf: true };
      return { type: "fallback", icon: "pdf", text: d.loading ? "渲染 PDF 首页中…" : "无法渲染该 PDF", box: "pv-pdf" };
    }
    case "doc":
    case "code": {
      if (d.doc) return { type: kind === "code" ? "code" : "doc" };
      if (!d.loading && d.error === "LEGACY_OFFICE") {
        return { type: "card", title: "旧版 Office / 其他文档格式", reason: "应用内不解析该格式版式，可用系统应用打开", box: "doc" };
      }
      const text = d.loading ? "解析文档中…" : d.error || "该文档暂不支持文本预览";
      return { type: "fallback", icon: kindIcon(kind), text, box: "doc" };
    }
    case "psd":
    case "raw": {
      if (d.previewPath) return { type: "image", source: "preview" };
      if (hasThumb) return { type: "image", source: "thumb" };
      if (d.loading) return { type: "fallback", icon: kindIcon(kind), text: "生成预览图中…", box: "pv-image" };
      const title = kind === "psd" ? "设计稿无法生成预览图" : "RAW 无法生成缩略图";
      return { type: "card", title, reason: OPEN_WITH_SYSTEM, box: "pv-image" };
    }
    case "archive": {
      if (d.info?.archive) return { type: "card", title: "压缩包清单", box: "pv-archive" };
      return { type: "card", title: "压缩包无法读取清单", reason: d.loading ? "读取中…" : OPEN_WITH_SYSTEM, box: "pv-archive" };
    }
    case "font": {
      const family = fontOf(d.info)?.family;
      return { type: "card", title: "字体样张", reason: family ? undefined : "读取字族信息中…", sample: hasThumb, box: "pv-font" };
    }
    default:
      return { type: "card", title: "此格式暂不支持内联预览", reason: OPEN_WITH_SYSTEM, box: "pv-other" };
  }
}

// ---- code and documents

export interface CodeLine {
  n: number;
  text: string;
}

/** The numbered lines of a code view: the text less one final line break, at most 800 lines. */
export function codeLines(text: string): CodeLine[] {
  const body = text.endsWith("\r\n") ? text.slice(0, -2) : text.endsWith("\n") ? text.slice(0, -1) : text;
  const lines = body.split(/\r?\n/, CODE_LINE_LIMIT);
  return lines.map((line, i) => ({ n: i + 1, text: line === "" ? " " : line }));
}

// ---- the information card

/** The optional fields some asset information carries. */
interface RichInfo {
  codec?: string | null;
  bitrate?: number | null;
  sample_rate?: number | null;
  channels?: number | null;
  font?: { family?: string | null; style?: string | null } | null;
}

const rich = (info: AssetInfo | null | undefined): RichInfo => (info ?? {}) as RichInfo;
const fontOf = (info: AssetInfo | null | undefined) => rich(info).font ?? null;
const positive = (n: number | null | undefined): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;

export interface InfoRow {
  label: string;
  value: string;
}

/** "{kind label} · {EXT}", or "—" for a file without extension. */
export function typeText(kind: string, ext: string): string {
  return ext ? `${kindLabel(kind)} · ${extLabel(ext)}` : "—";
}

/** The rows of the information card, each only when its value exists. */
export function infoRows(asset: AssetRecord, info: AssetInfo | null): InfoRow[] {
  const rows: InfoRow[] = [{ label: "类型", value: typeText(asset.kind, asset.ext) }];
  const EXT = extLabel(asset.ext);
  rows.push({ label: "大小", value: formatBytes(info?.size ?? asset.size) });
  const width = info?.width ?? asset.width;
  const height = info?.height ?? asset.height;
  if (positive(width) && positive(height)) rows.push({ label: "尺寸", value: `${width} × ${height}` });
  const duration = formatDurationMs(info?.duration_ms ?? asset.duration_ms);
  if (duration) rows.push({ label: "时长", value: duration });
  const r = rich(info);
  if (r.codec) rows.push({ label: "编码", value: r.codec.toUpperCase() + (EXT ? ` · ${EXT}` : "") });
  if (positive(r.bitrate)) rows.push({ label: "码率", value: `${r.bitrate} kbps` });
  if (positive(r.sample_rate)) {
    rows.push({ label: "采样率", value: `${r.sample_rate} Hz` + (positive(r.channels) ? ` · ${r.channels} 声道` : "") });
  }
  const font = r.font;
  if (font?.family) rows.push({ label: "字族", value: font.family + (font.style ? ` · ${font.style}` : "") });
  const archive = info?.archive;
  if (archive) {
    rows.push({ label: "条目", value: `${archive.total} 项` + (archive.truncated ? `（列前 ${archive.limit}）` : "") });
  }
  const mtime = info?.mtime || asset.mtime;
  if (mtime) rows.push({ label: "修改", value: formatDateTime(mtime) });
  return rows;
}

/** The archive rows the card lists: the first 120 entries that are not folders. */
export function archiveRows(entries: readonly ArchiveEntry[]): ArchiveEntry[] {
  const out: ArchiveEntry[] = [];
  for (const entry of entries) {
    if (entry.is_dir) continue;
    out.push(entry);
    if (out.length === ARCHIVE_ROW_LIMIT) break;
  }
  return out;
}

/** The detail panel's metadata grid; the path row is wide. */
export function metaRows(asset: AssetRecord): (InfoRow & { wide?: boolean })[] {
  const rows: (InfoRow & { wide?: boolean })[] = [
    { label: "类型", value: typeText(asset.kind, asset.ext) },
    { label: "大小", value: formatBytes(asset.size) },
  ];
  if (positive(asset.width) && positive(asset.height)) rows.push({ label: "尺寸", value: `${asset.width} × ${asset.height}` });
  const duration = formatDurationMs(asset.duration_ms);
  if (duration) rows.push({ label: "时长", value: duration });
  rows.push({ label: "修改时间", value: formatDateTime(asset.mtime) });
  rows.push({ label: "相对路径", value: asset.rel_path, wide: true });
  return rows;
}
