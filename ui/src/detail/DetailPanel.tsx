// The detail panel: the asset named by detailId with its preview, tags, rating, palette, note,
// facts and actions. Ratings, notes and marks live in the page's own storage.

import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useShallow } from "zustand/react/shallow";
import { api } from "../api/client";
import type { AssetRecord, TagRecord } from "../api/types";
import { Icon } from "../components/Icon";
import { useThumbnailLookup } from "../lib/useThumbnail";
import { tagChipStyle, tagDotStyle } from "../lib/colors";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { prefsStore, usePrefs, type PrefsState } from "../stores/prefsStore";
import { AssetPreview } from "./AssetPreview";
import { runFileAction } from "./InfoCard";
import { createNoteAutosave } from "./noteAutosave";
import { copyText, extractPalette, knownPalette } from "./palette";
import { hasPalette, kindIcon, metaRows } from "./previewPlan";
import "./DetailPanel.css";

const COPIED_MS = 1200;

const selectDetail = (s: AppState) => ({ detailId: s.detailId, allAssets: s.allAssets });
const selectTags = (s: AppState) => s.tags;
const selectRatings = (s: PrefsState) => s.ratings;
const selectNotes = (s: PrefsState) => s.notes;
const selectMarked = (s: PrefsState) => s.marked;

/** The shown asset: the entry of allAssets with the id, or none. */
export function useDetailAsset(): AssetRecord | null {
  const { detailId, allAssets } = useApp(useShallow(selectDetail));
  return useMemo(
    () => (detailId == null ? null : (allAssets.find((a) => a.id === detailId) ?? null)),
    [detailId, allAssets],
  );
}

export function DetailPanel({ floating = false }: { floating?: boolean }) {
  const asset = useDetailAsset();
  if (!asset) {
    if (floating) return null;
    return <EmptyDetail />;
  }
  return <ShownDetail asset={asset} floating={floating} />;
}

function EmptyDetail() {
  const keys: [string, string][] = [
    ["预览 / 灯箱", "空格"],
    ["在网格中移动选中", "← ↑ ↓ →"],
    ["标记待删除（只标记）", "Delete"],
    ["关闭预览 / 取消选中", "Esc"],
  ];
  return (
    <aside className="detail-panel empty">
      <div className="dp-empty-art" aria-hidden="true">
        <Icon name="frame" size={40} />
      </div>
      <div className="dp-empty-title">选中素材查看详情</div>
      <div className="dp-empty-text">大预览、标签、评分、注释与主色板会显示在这里。</div>
      <div className="kbd-list">
        {keys.map(([label, key]) => (
          <div className="kbd-row" key={label}>
            <span>{label}</span>
            <kbd className="kbd">{key}</kbd>
          </div>
        ))}
      </div>
    </aside>
  );
}

function ShownDetail({ asset, floating }: { asset: AssetRecord; floating: boolean }) {
  const app = appStore.getState();
  const name = asset.name;
  return (
    <aside className={floating ? "detail-panel floating" : "detail-panel"}>
      <div className="dp-head">
        <span className="dp-kind">
          <Icon name={kindIcon(asset.kind)} size={16} />
        </span>
        <div className="dp-name" title={asset.rel_path}>
          {name}
        </div>
        <button
          type="button"
          className={asset.favorite ? "dpi-btn on" : "dpi-btn"}
          title={asset.favorite ? "取消收藏" : "收藏"}
          aria-label={asset.favorite ? "取消收藏" : "收藏"}
          onClick={() => void app.toggleFavorite([asset.id])}
        >
          <Icon name="star" size={16} variant={asset.favorite} />
        </button>
        <button type="button" className="dpi-btn" title="关闭（Esc）" aria-label="关闭" onClick={() => app.setDetailId(null)}>
          <Icon name="close" size={16} />
        </button>
      </div>
      <div className="dp-scroll">
        <AssetPreview asset={asset} />
        <TagSection asset={asset} />
        <RatingSection assetId={asset.id} />
        {hasPalette(asset.kind) && <PaletteSection asset={asset} />}
        <NoteSection assetId={asset.id} />
        <div className="dp-meta">
          {metaRows(asset).map((row) => (
            <div className={row.wide ? "dp-meta-row wide" : "dp-meta-row"} key={row.label}>
              <span>{row.label}</span>
              <b className={row.wide ? "dp-path" : undefined}>{row.value}</b>
            </div>
          ))}
        </div>
        <Actions asset={asset} />
        <div className="dp-readonly-note">只读索引：不会修改、移动或删除原素材文件</div>
        <div className="dp-readonly-note faint">评分 / 注释 / 待删标记仅保存在本机界面存储</div>
      </div>
    </aside>
  );
}

function Section({ title, aside, children }: { title: string; aside?: string; children: ReactNode }) {
  return (
    <section className="dp-section">
      <div className="dp-sec-head">
        <span className="section-label">{title}</span>
        {aside && <span className="dp-sec-aside tnum">{aside}</span>}
      </div>
      {children}
    </section>
  );
}

// ---- tags

function TagSection({ asset }: { asset: AssetRecord }) {
  const tags: TagRecord[] = useApp(selectTags);
  const [text, setText] = useState("");
  const busy = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => setText(""), [asset.id]);

  const add = async () => {
    const name = text.trim();
    if (name === "" || busy.current) return;
    busy.current = true;
    try {
      if (await appStore.getState().addTagToAssets(name, [asset.id])) {
        setText("");
        // The suggestion list stays open over the sections below until the field loses the focus.
        const field = input.current;
        if (field && document.activeElement === field) {
          field.blur();
          requestAnimationFrame(() => field.focus());
        }
      }
    } finally {
      busy.current = false;
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void add();
    }
  };

  return (
    <Section title="标签" aside={`${asset.tags.length} 个`}>
      <div className="dp-tags">
        {asset.tags.length === 0 && <span className="dp-tags-empty">还没有标签</span>}
        {asset.tags.map((tag) => {
          return (
            <span className="dp-tag" key={tag.id} style={tagChipStyle(tag.color)}>
              <span className="tag-dot" style={tagDotStyle(tag.color)} />
              <span className="dp-tag-name">{tag.name}</span>
              <button
                type="button"
                className="dp-tag-x"
                title="移除该标签"
                aria-label="移除该标签"
                onClick={() => void appStore.getState().removeTagFromAssets(tag.id, [asset.id])}
              >
                <Icon name="close" size={11} />
              </button>
            </span>
          );
        })}
      </div>
      <div className="dp-tag-add">
        <input
          ref={input}
          className="dp-tag-input"
          value={text}
          list="corvel-tag-suggest"
          placeholder="输入标签名，回车添加…"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
        <datalist id="corvel-tag-suggest">
          {tags.map((t) => (
            <option key={t.id} value={t.name} />
          ))}
        </datalist>
        <button type="button" className="btn ghost sm" onClick={() => void add()}>
          添加
        </button>
      </div>
    </Section>
  );
}

// ---- rating

function RatingSection({ assetId }: { assetId: string }) {
  const ratings = usePrefs(selectRatings);
  const stored = ratings[assetId] ?? 0;
  const [hover, setHover] = useState(0);
  useEffect(() => setHover(0), [assetId]);
  const shown = hover !== 0 ? hover : stored;
  return (
    <Section title="评分" aside={stored ? `${stored} / 5` : "未评分"}>
      <div className="stars" onMouseLeave={() => setHover(0)}>
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            type="button"
            key={n}
            className={shown >= n ? "star-btn on" : "star-btn"}
            title={n === stored ? "点击清除评分" : `${n} 星`}
            aria-label={`${n} 星`}
            onMouseEnter={() => setHover(n)}
            onClick={() => prefsStore.getState().setRating(assetId, n === stored ? 0 : n)}
          >
            <Icon name="star" size={20} variant={shown >= n} />
          </button>
        ))}
        <span className="stars-hint">点同一颗星可清除</span>
      </div>
    </Section>
  );
}

// ---- palette

type PaletteState = { pending: true } | { pending: false; colours: string[] };

function PaletteSection({ asset }: { asset: AssetRecord }) {
  const { url: thumb, settled } = useThumbnailLookup(asset);
  const [palette, setPalette] = useState<PaletteState>({ pending: true });
  const [copied, setCopied] = useState<string | null>(null);
  const copiedRef = useRef<string | null>(null);

  useEffect(() => {
    copiedRef.current = null;
    setCopied(null);
    if (!thumb || !hasPalette(asset.kind)) {
      // Without a picture there is nothing to take colours from, once that is known.
      setPalette(settled && hasPalette(asset.kind) ? { pending: false, colours: [] } : { pending: true });
      return;
    }
    const known = knownPalette(asset.id);
    if (known) {
      setPalette({ pending: false, colours: known });
      return;
    }
    setPalette({ pending: true });
    let current = true;
    void extractPalette(asset.id, thumb).then((colours) => {
      if (current) setPalette({ pending: false, colours });
    });
    return () => {
      current = false;
    };
  }, [asset.id, asset.kind, thumb, settled]);

  const copy = async (colour: string) => {
    const app = appStore.getState();
    if (!(await copyText(colour))) {
      app.showToast("复制失败，请手动选择色值文本");
      return;
    }
    copiedRef.current = colour;
    setCopied(colour);
    app.showToast(`已复制色值 ${colour}`);
    setTimeout(() => {
      if (copiedRef.current === colour) {
        copiedRef.current = null;
        setCopied(null);
      }
    }, COPIED_MS);
  };

  return (
    <Section title="主色板" aside="点击复制色值">
      {palette.pending ? (
        <div className="palette">
          {[0, 1, 2, 3].map((i) => (
            <span className="swatch skeleton" key={i} />
          ))}
        </div>
      ) : palette.colours.length === 0 ? (
        <div className="palette-hint">这张素材没有可提取的主色</div>
      ) : (
        <div className="palette">
          {palette.colours.map((colour) => (
            <button
              type="button"
              key={colour}
              className={copied === colour ? "swatch copied" : "swatch"}
              title={`复制 ${colour}`}
              onClick={() => void copy(colour)}
            >
              <span className="swatch-dot" style={{ background: colour }} />
              <span className="swatch-text mono">{copied === colour ? "已复制" : colour}</span>
            </button>
          ))}
        </div>
      )}
    </Section>
  );
}

// ---- note

function NoteSection({ assetId }: { assetId: string }) {
  const saved = usePrefs(selectNotes)[assetId] ?? "";
  const [text, setText] = useState(saved);
  const autosave = useMemo(() => createNoteAutosave((id, note) => prefsStore.getState().setNote(id, note)), []);
  const editing = useRef(false);

  // Another asset: the note typed for the previous one is written first, then this one's loaded.
  useEffect(() => {
    autosave.flush();
    editing.current = false;
    setText(prefsStore.getState().notes[assetId] ?? "");
  }, [assetId, autosave]);
  // Closing the panel writes what is still waiting.
  useEffect(() => () => autosave.flush(), [autosave]);
  // A note changed elsewhere shows here unless one is being typed.
  useEffect(() => {
    if (!editing.current && !autosave.pending()) setText(saved);
  }, [saved, autosave]);

  return (
    <Section title="注释" aside="自动保存到本机">
      <textarea
        className="note-input"
        rows={3}
        value={text}
        placeholder="写点备注，例如拍摄地点、用途、待办…"
        onFocus={() => (editing.current = true)}
        onChange={(e) => {
          setText(e.target.value);
          autosave.change(assetId, e.target.value);
        }}
        onBlur={(e) => {
          editing.current = false;
          autosave.change(assetId, e.target.value);
          autosave.flush();
        }}
      />
    </Section>
  );
}

// ---- actions

function Actions({ asset }: { asset: AssetRecord }) {
  const marked = usePrefs(selectMarked)[asset.id] === true;
  const app = appStore.getState();
  const toggleMark = () => {
    prefsStore.getState().setMarked([asset.id], !marked);
    app.showToast(marked ? "已取消待删除标记" : `已标记「${asset.name}」待删除（仅本地标记，不会删除源文件）`);
  };
  return (
    <div className="dp-actions">
      <button
        type="button"
        className={asset.favorite ? "btn fav-on" : "btn ghost"}
        onClick={() => void app.toggleFavorite([asset.id])}
      >
        <Icon name="star" size={14} variant={asset.favorite} />
        {asset.favorite ? "已收藏" : "收藏"}
      </button>
      <button
        type="button"
        className="btn ghost"
        title="文件改名（磁盘真实改名）"
        data-testid="detail-rename"
        onClick={() => app.openNamePrompt({ mode: "rename-asset", assetId: asset.id, initial: asset.name })}
      >
        <Icon name="pen" size={14} />
        改名
      </button>
      <button type="button" className="btn ghost" title="用系统默认应用打开（只读）" onClick={() => runFileAction(api.openAsset, asset.id)}>
        <Icon name="open" size={14} />
        打开
      </button>
      <button type="button" className="btn ghost" title="在文件管理器中显示" onClick={() => runFileAction(api.revealAsset, asset.id)}>
        <Icon name="reveal" size={14} />
        文件管理器
      </button>
      <button
        type="button"
        className={marked ? "btn marked-on" : "btn ghost"}
        title="只在本机做待删除标记，不会真的删除源文件"
        onClick={toggleMark}
      >
        <Icon name="trash" size={14} />
        {marked ? "已标待删" : "标记待删"}
      </button>
    </div>
  );
}
