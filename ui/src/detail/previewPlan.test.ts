import { describe, expect, it } from "vitest";
import type { ArchiveEntry, AssetInfo } from "../api/types";
import { asset } from "../../tests/fakeApi";
import { formatDateTime } from "../lib/format";
import {
  archiveRows,
  codeLines,
  emptyPreviewData,
  infoRows,
  loadSteps,
  metaRows,
  previewView,
  type PreviewData,
} from "./previewPlan";

const data = (fields: Partial<PreviewData> = {}): PreviewData => ({ ...emptyPreviewData(), ...fields });
const loaded = (fields: Partial<PreviewData> = {}) => data({ loading: false, ...fields });
const info = (fields: Partial<AssetInfo> = {}): AssetInfo => ({
  asset_id: "a", name: "a", ext: "", kind: "other", size: 10, mtime: 0, missing: false,
  width: null, height: null, duration_ms: null, ...fields,
});

describe("what a preview loads", () => {
  it.each([
    ["image", "GIF", ["file"]],
    ["image", "svg", ["file"]],
    ["image", "heic", ["preview"]],
    ["image", "tiff", ["preview"]],
    ["video", "mkv", ["file", "info"]],
    ["audio", "flac", ["file", "info", "cover"]],
    ["pdf", "pdf", ["preview"]],
    ["doc", "xls", ["doc"]],
    ["code", "py", ["doc"]],
    ["psd", "psd", ["preview", "info"]],
    ["raw", "cr2", ["preview", "info"]],
    ["archive", "zip", ["info"]],
    ["font", "ttf", ["info"]],
    ["other", "bin", []],
  ])("%s .%s asks for %j", (kind, ext, steps) => {
    expect(loadSteps(kind, ext)).toEqual(steps);
  });
});

describe("what a preview shows", () => {
  it.each<[string, string, string, PreviewData, boolean, object]>([
    // A GIF shows the file itself (animated), never its thumbnail, once the file is known.
    ["gif with its file", "image", "gif", loaded({ filePath: "/l/a.gif" }), true, { type: "image", source: "file" }],
    ["heic with its large preview", "image", "heic", loaded({ previewPath: "/p.jpg" }), true, { type: "image", source: "preview" }],
    ["heic with a thumbnail only", "image", "heic", loaded(), true, { type: "image", source: "thumb" }],
    ["image loading", "image", "heic", data(), false, { type: "fallback", text: "生成缩略图中…" }],
    ["image with nothing", "image", "heic", loaded(), false, { type: "fallback", text: "暂不支持预览该图片格式" }],
    ["mp4 with its file", "video", "mp4", loaded({ filePath: "/v.mp4" }), false, { type: "video" }],
    ["mp4 loading", "video", "mp4", data(), false, { type: "fallback", text: "读取视频中…" }],
    ["mp4 the player cannot decode", "video", "MP4", loaded({ filePath: "/v.mp4", mediaError: true }), true,
      { type: "card", title: "应用内不能播放该视频", reason: "该视频编码无法在应用内解码，可用系统应用打开" }],
    ["mkv, never tried", "video", "mkv", loaded({ filePath: "/v.mkv" }), true,
      { type: "card", reason: "MKV 容器 / 编码不支持应用内播放，可用系统应用打开" }],
    ["mkv still loading", "video", "mkv", data(), true, { type: "card", reason: "MKV 容器 / 编码不支持应用内播放，可用系统应用打开" }],
    ["m4a with a cover", "audio", "m4a", loaded({ filePath: "/a.m4a", coverPath: "/c.jpg" }), false, { type: "audio", cover: true }],
    ["m4a loading", "audio", "m4a", data(), false, { type: "fallback", text: "读取音频中…" }],
    ["m4a the player cannot decode", "audio", "m4a", loaded({ filePath: "/a.m4a", mediaError: true }), false,
      { type: "card", title: "应用内不能播放该音频", reason: "该音频编码无法在应用内解码，可用系统应用打开" }],
    ["flac", "audio", "flac", loaded({ filePath: "/a.flac" }), false, { type: "card", reason: "FLAC 格式不支持应用内播放，可用系统应用打开" }],
    ["pdf page", "pdf", "pdf", loaded({ previewPath: "/p.jpg" }), true, { type: "image", source: "preview", pdf: true }],
    ["pdf rendering", "pdf", "pdf", data(), false, { type: "fallback", text: "渲染 PDF 首页中…" }],
    ["pdf without a page", "pdf", "pdf", loaded(), false, { type: "fallback", text: "无法渲染该 PDF" }],
    ["code with text", "code", "py", loaded({ doc: { text: "x", truncated: false } }), false, { type: "code" }],
    ["doc with text", "doc", "md", loaded({ doc: { text: "", truncated: false } }), false, { type: "doc" }],
    ["xls", "doc", "xls", loaded({ error: "LEGACY_OFFICE" }), false, { type: "card", title: "旧版 Office / 其他文档格式" }],
    ["doc being parsed", "doc", "xls", data({ error: "LEGACY_OFFICE" }), false, { type: "fallback", text: "解析文档中…" }],
    ["doc failing", "doc", "docx", loaded({ error: "文件损坏" }), false, { type: "fallback", text: "文件损坏" }],
    ["doc without text or error", "doc", "docx", loaded(), false, { type: "fallback", text: "该文档暂不支持文本预览" }],
    ["psd without preview", "psd", "psd", loaded(), false, { type: "card", title: "设计稿无法生成预览图", reason: "可用系统应用打开" }],
    ["raw without preview", "raw", "cr2", loaded(), false, { type: "card", title: "RAW 无法生成缩略图" }],
    ["psd loading", "psd", "psd", data(), false, { type: "fallback", text: "生成预览图中…" }],
    ["zip with a listing", "archive", "zip", loaded({ info: info({ archive: { total: 1, truncated: false, limit: 300, entries: [] } }) }),
      false, { type: "card", title: "压缩包清单" }],
    ["zip being read", "archive", "zip", data(), false, { type: "card", title: "压缩包无法读取清单", reason: "读取中…" }],
    ["zip unreadable", "archive", "zip", loaded(), false, { type: "card", title: "压缩包无法读取清单", reason: "可用系统应用打开" }],
    ["font without family", "font", "ttf", loaded(), true, { type: "card", title: "字体样张", reason: "读取字族信息中…", sample: true }],
    ["other kind", "other", "bin", loaded(), true, { type: "card", title: "此格式暂不支持内联预览" }],
  ])("%s", (_, kind, ext, d, hasThumb, expected) => {
    expect(previewView(kind, ext, d, hasThumb)).toMatchObject(expected);
  });

  it("names the family of a font that carries one", () => {
    const withFamily = info({ font: { family: "Arial", style: "Regular" } } as Partial<AssetInfo>);
    const view = previewView("font", "ttf", loaded({ info: withFamily }), false);
    expect(view).toMatchObject({ title: "字体样张", sample: false });
    expect(view).not.toHaveProperty("reason", "读取字族信息中…");
  });
});

describe("code lines", () => {
  it("drops one final line break and shows empty lines as a space", () => {
    expect(codeLines("a\n\nb\n")).toEqual([{ n: 1, text: "a" }, { n: 2, text: " " }, { n: 3, text: "b" }]);
    expect(codeLines("a\r\nb\r\n\r\n").map((l) => l.text)).toEqual(["a", "b", " "]);
  });

  it("keeps at most 800 lines", () => {
    const lines = codeLines(Array.from({ length: 1000 }, (_, i) => `l${i}`).join("\n"));
    expect(lines).toHaveLength(800);
    expect(lines[799]).toEqual({ n: 800, text: "l799" });
  });
});

describe("the information card", () => {
  it("lists only the rows with a value, in order", () => {
    const a = asset("v", { kind: "video", ext: "mov", size: 2048, mtime: 5000, width: 640, height: 360, duration_ms: 3000 });
    expect(infoRows(a, null)).toEqual([
      { label: "类型", value: "视频 · MOV" },
      { label: "大小", value: "2.0 KB" },
      { label: "尺寸", value: "640 × 360" },
      { label: "时长", value: "0:03" },
      { label: "修改", value: formatDateTime(5000) },
    ]);
    const bare = asset("x", { kind: "other", ext: "", width: 10, height: null, mtime: 0 });
    expect(infoRows(bare, null)).toEqual([
      { label: "类型", value: "—" },
      { label: "大小", value: "100 B" },
    ]);
  });

  it("prefers the information's facts and reads its optional fields", () => {
    const a = asset("m", { kind: "audio", ext: "flac", width: 1, height: 1 });
    const rich = info({
      size: 4096, width: 0, height: 0, duration_ms: 61000,
      codec: "flac", bitrate: 900, sample_rate: 48000, channels: 2, font: { family: "Arial", style: "Bold" },
      archive: { total: 500, truncated: true, limit: 300, entries: [] },
    } as Partial<AssetInfo>);
    expect(infoRows(a, rich).map((r) => `${r.label}=${r.value}`)).toEqual([
      "类型=音频 · FLAC",
      "大小=4.0 KB",
      "时长=1:01",
      "编码=FLAC · FLAC",
      "码率=900 kbps",
      "采样率=48000 Hz · 2 声道",
      "字族=Arial · Bold",
      "条目=500 项（列前 300）",
      "修改=" + formatDateTime(1000),
    ]);
  });

  it("lists the first 120 entries that are not folders", () => {
    const entries: ArchiveEntry[] = [{ name: "pack/", size: 0, is_dir: true }];
    for (let i = 0; i < 300; i++) entries.push({ name: `pack/f${i}.txt`, size: i, is_dir: false });
    const rows = archiveRows(entries);
    expect(rows).toHaveLength(120);
    expect(rows[0].name).toBe("pack/f0.txt");
  });

  it("gives the panel's grid its rows, with the path wide", () => {
    const a = asset("p", { rel_path: "作品/p.png", width: 0, height: 10, duration_ms: 0 });
    expect(metaRows(a).map((r) => r.label)).toEqual(["类型", "大小", "修改时间", "相对路径"]);
    expect(metaRows(a).at(-1)).toEqual({ label: "相对路径", value: "作品/p.png", wide: true });
  });
});
