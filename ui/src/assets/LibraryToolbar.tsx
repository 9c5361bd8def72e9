// The toolbar above the assets: the filter's title and count, the search field with its pop-over of
// kind and tag conditions, the sort menu, the grid/list switch, the thumbnail size and the import.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { SmartFolder, SortDir, SortField } from "../api/types";
import { Icon } from "../components/Icon";
import { chosenTagChipStyle, colorFamilyLabel, tagDotStyle } from "../lib/colors";
import { kindLabel } from "../lib/kinds";
import { appStore, useApp, type AppState, type Filter } from "../stores/appStore";
import { prefsStore } from "../stores/prefsStore";
import { currentConditions, searchFilterFor, searchPopoverPlace, toggled, type PopoverPlace } from "./searchFilter";
import "./LibraryToolbar.css";

const DEBOUNCE_MS = 220;

const SORTS: [string, string][] = [
  ["mtime:desc", "修改时间 · 新→旧"],
  ["mtime:asc", "修改时间 · 旧→新"],
  ["name:asc", "名称 · A→Z"],
  ["name:desc", "名称 · Z→A"],
  ["size:desc", "大小 · 大→小"],
  ["size:asc", "大小 · 小→大"],
  ["kind:asc", "类型"],
];

const POP_KINDS = ["image", "video", "pdf", "doc", "audio", "psd", "raw", "font", "other"];
const ALWAYS_CHIPS = new Set(["image", "video", "pdf", "doc", "audio", "other"]);

function lastSegment(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

export function filterTitle(filter: Filter, smartFolders: SmartFolder[]): string {
  switch (filter.type) {
    case "favorite":
      return "收藏";
    case "kind":
      return kindLabel(filter.kind);
    case "folder":
      return lastSegment(filter.path) || "文件夹";
    case "tag":
      return `标签：${filter.tagName}`;
    case "color":
      return `颜色：${colorFamilyLabel(filter.family)}`;
    case "smart": {
      const sf = smartFolders.find((f) => f.id === filter.smartId);
      return sf ? `智能：${sf.name}${sf.enabled ? "" : "（已停用）"}` : "智能文件夹";
    }
    case "search":
      return "搜索";
    default:
      return "全部素材";
  }
}

/** Applies a search change through the one rule; the kinds and tag ids come from the caller. */
function applySearch(query: string, kinds: string[], tagIds: string[]) {
  const s = appStore.getState();
  const next = searchFilterFor(s.filter, query, kinds, tagIds);
  if (next) void s.setFilter(next);
}

const selectToolbar = (s: AppState) => ({
  filter: s.filter,
  smartFolders: s.smartFolders,
  tags: s.tags,
  sort: s.sort,
  viewMode: s.viewMode,
  count: s.assets.length,
  searchMeta: s.searchMeta,
});
const selectThumb = (p: ReturnType<typeof prefsStore.getState>) => p.thumbSize;

interface ToolbarProps {
  onImport: () => void;
  importing: boolean;
  searchRef: RefObject<HTMLInputElement | null>;
}

export function LibraryToolbar({ onImport, importing, searchRef }: ToolbarProps) {
  const { filter, smartFolders, tags, sort, viewMode, count, searchMeta } = useApp(useShallow(selectToolbar));
  const thumbSize = useStore(prefsStore, selectThumb);
  const filterQuery = filter.type === "search" ? (filter.query ?? "") : "";
  const [text, setText] = useState(filterQuery);
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const area = useRef<HTMLDivElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const summary = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<PopoverPlace | null>(null);

  const cancelTimer = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  // The field follows the filter. A filter changed elsewhere (a sidebar entry, a switch) also drops
  // a pending search, which would otherwise override it a moment later.
  useEffect(() => {
    // Text that only differs by white space from the applied query stays as typed.
    setText((t) => (t.trim() === filterQuery.trim() ? t : filterQuery));
  }, [filterQuery, filter.type]);
  useEffect(() => cancelTimer(), [filter, cancelTimer]);
  useEffect(() => cancelTimer, [cancelTimer]);

  // The pop-over lies over the whole window, placed from the field and the summary below it, and
  // follows them when the window or the toolbar changes size.
  useLayoutEffect(() => {
    if (!open) return;
    const measure = () => {
      const field = area.current?.getBoundingClientRect();
      if (!field) return;
      const below = Math.max(field.bottom, summary.current?.getBoundingClientRect().bottom ?? 0);
      const panelLeft = bar.current?.getBoundingClientRect().left ?? field.left;
      const next = searchPopoverPlace(
        { left: field.left, right: field.right, below, panelLeft },
        window.innerWidth,
        window.innerHeight,
      );
      setPlace((p) =>
        p && p.left === next.left && p.top === next.top && p.width === next.width && p.maxHeight === next.maxHeight
          ? p
          : next,
      );
    };
    measure();
    const watch = new ResizeObserver(measure);
    if (bar.current) watch.observe(bar.current);
    window.addEventListener("resize", measure);
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [open, filter.type]);

  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (!(e.target instanceof Node)) return;
      if (area.current?.contains(e.target) || pop.current?.contains(e.target)) return;
      setOpen(false);
    };
    window.addEventListener("mousedown", down);
    return () => window.removeEventListener("mousedown", down);
  }, [open]);

  const cond = currentConditions(filter);
  const onType = (value: string) => {
    setText(value);
    setOpen(true);
    cancelTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      const now = currentConditions(appStore.getState().filter);
      applySearch(value, now.kinds, now.tagIds);
    }, DEBOUNCE_MS);
  };
  const clear = () => {
    setText("");
    cancelTimer();
    setOpen(false);
    if (appStore.getState().filter.type === "search") void appStore.getState().setFilter({ type: "all" });
    searchRef.current?.focus();
  };
  const toggleKind = (kind: string) => {
    cancelTimer();
    const now = currentConditions(appStore.getState().filter);
    applySearch(text, toggled(now.kinds, kind), now.tagIds);
  };
  const toggleTag = (id: string) => {
    cancelTimer();
    const now = currentConditions(appStore.getState().filter);
    applySearch(text, now.kinds, toggled(now.tagIds, id));
  };
  const removeQuery = () => {
    cancelTimer();
    setText("");
    const now = currentConditions(appStore.getState().filter);
    applySearch("", now.kinds, now.tagIds);
  };

  const title = filterTitle(filter, smartFolders);
  const condCount = cond.kinds.length + cond.tagIds.length;
  const metaText = searchMeta ? `后端实测 ${searchMeta.elapsedMs} ms` : null;

  return (
    <div className="lib-toolbar" ref={bar}>
      <div className="tb-row">
        <div className="tb-head">
          <div className="tb-title ellipsis" title={title}>
            {title}
          </div>
          <div className="tb-count">
            <b className="tnum">{count}</b>个素材
          </div>
        </div>
        <div className="tb-tools">
        <div className="tb-search-area" ref={area}>
          <div className={open ? "tb-search open" : "tb-search"}>
            <Icon name="search" size={15} className="tb-search-icon" />
            <input
              ref={searchRef}
              value={text}
              placeholder="搜索文件名 / 标签…"
              aria-label="搜索素材"
              onFocus={() => setOpen(true)}
              onKeyDown={(e) => {
                // Escape closes the pop-over and keeps the search; the field stays focused.
                if (e.key === "Escape" && open) {
                  e.preventDefault();
                  setOpen(false);
                }
              }}
              onChange={(e) => onType(e.target.value)}
              onInput={(e) => {
                // A value set by a script and announced by an input event counts as typing.
                const v = (e.target as HTMLInputElement).value;
                if (v !== text) onType(v);
              }}
            />
            {text !== "" ? (
              <button type="button" className="tb-clear" title="清除搜索" aria-label="清除搜索" onClick={clear}>
                <Icon name="close" size={12} />
              </button>
            ) : (
              <kbd className="tb-kbd">Ctrl+F</kbd>
            )}
            <button
              type="button"
              className={`tb-filter-btn${open ? " open" : ""}${condCount > 0 ? " has" : ""}`}
              title="类型 / 标签组合筛选"
              aria-label="类型和标签组合筛选"
              aria-expanded={open}
              onClick={() => setOpen((o) => !o)}
            >
              <Icon name="sliders" size={14} />
              {condCount > 0 && <span className="tnum">{condCount}</span>}
            </button>
          </div>
          {open &&
            place &&
            createPortal(
            <div
              className="search-pop"
              role="dialog"
              aria-label="搜索组合筛选"
              ref={pop}
              style={{ left: place.left, top: place.top, width: place.width, maxHeight: place.maxHeight }}
            >
              <div className="sp-head">
                <b>组合筛选</b>
                <span className="sp-hint">关键词匹配文件名 / 路径 / 标签，多个关键词需同时命中</span>
              </div>
              <div className="sp-group">
                <div className="sp-title">
                  类型 <span className="sp-note">多选取并集</span>
                </div>
                <div className="chip-row">
                  {POP_KINDS.filter((k) => ALWAYS_CHIPS.has(k) || cond.kinds.includes(k)).map((k) => {
                    const on = cond.kinds.includes(k);
                    return (
                      <button key={k} type="button" className={on ? "chip on" : "chip"} onClick={() => toggleKind(k)}>
                        {on && <Icon name="check" size={11} />}
                        {kindLabel(k)}
                      </button>
                    );
                  })}
                </div>
              </div>
              <div className="sp-group">
                <div className="sp-title">
                  标签 <span className="sp-note">多选需同时包含</span>
                </div>
                {tags.length === 0 ? (
                  <div className="sp-empty">还没有标签，可先在左侧栏或素材详情里新建并打标签。</div>
                ) : (
                  <div className="chip-row">
                    {tags.map((t) => {
                      const on = cond.tagIds.includes(t.id);
                      const style = on ? chosenTagChipStyle(t.color) : undefined;
                      return (
                        <button key={t.id} type="button" className={on ? "chip tag on" : "chip tag"} style={style} onClick={() => toggleTag(t.id)}>
                          <span className="tag-dot" style={tagDotStyle(t.color)} />
                          {t.name}
                          {on && <Icon name="check" size={11} />}
                        </button>
                      );
                    })}
                  </div>
                )}
              </div>
              <div className="sp-foot">
                <span className="sp-result">
                  <b className="tnum">{count}</b> 条结果{metaText ? ` · ${metaText}` : " · 等待查询…"}
                </span>
                <button type="button" className="mini-link" onClick={clear}>
                  清空条件
                </button>
              </div>
            </div>,
            document.body,
          )}
        </div>
        <label className="tb-select-wrap" title="排序方式">
          <Icon name="updown" size={14} className="sel-icon" />
          <select
            aria-label="排序方式"
            value={`${sort.field}:${sort.dir}`}
            onChange={(e) => {
              const [field, dir] = e.target.value.split(":");
              void appStore.getState().setSort({ field: field as SortField, dir: dir as SortDir });
            }}
          >
            {SORTS.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
          <Icon name="chevron" size={12} variant className="sel-chevron" />
        </label>
        <div className="seg" role="group" aria-label="视图模式">
          <button type="button" className={viewMode === "grid" ? "on" : ""} title="网格视图" aria-label="网格视图" onClick={() => appStore.getState().setViewMode("grid")}>
            <Icon name="grid" size={15} />
          </button>
          <button type="button" className={viewMode === "list" ? "on" : ""} title="列表视图" aria-label="列表视图" onClick={() => appStore.getState().setViewMode("list")}>
            <Icon name="list" size={15} />
          </button>
        </div>
        <label className={viewMode === "grid" ? "tb-slider" : "tb-slider dim"} title="缩略图大小">
          <Icon name="image" size={13} />
          <input
            type="range"
            min={128}
            max={320}
            step={4}
            value={thumbSize}
            aria-label="缩略图大小"
            onChange={(e) => prefsStore.getState().setThumbSize(Number(e.target.value))}
          />
        </label>
        <button type="button" className="btn primary" title="导入素材文件夹（只读索引）" disabled={importing} onClick={onImport}>
          {importing ? (
            "导入中…"
          ) : (
            <>
              <Icon name="plus" size={14} />
              导入
            </>
          )}
        </button>
        </div>
      </div>
      {filter.type === "search" && (
        <div className="search-summary" ref={summary}>
          <div className="ss-left">
            <span className="ss-label">搜索条件</span>
            {cond.query.trim() !== "" && (
              <span className="ss-chip q">
                <b>关键词</b>“{cond.query.trim()}”
                <button type="button" title="移除关键词" aria-label="移除关键词" onClick={removeQuery}>
                  <Icon name="close" size={10} />
                </button>
              </span>
            )}
            {cond.kinds.map((k) => (
              <span key={k} className="ss-chip kind">
                <b>类型</b>
                {kindLabel(k)}
                <button type="button" title="移除类型条件" aria-label={`移除类型 ${kindLabel(k)}`} onClick={() => toggleKind(k)}>
                  <Icon name="close" size={10} />
                </button>
              </span>
            ))}
            {cond.tagIds.map((id) => {
              const t = tags.find((x) => x.id === id);
              const name = t?.name ?? id;
              return (
                <span key={id} className="ss-chip tag">
                  <span className="tag-dot" style={tagDotStyle(t?.color)} />
                  <b>标签</b>
                  {name}
                  <button type="button" title="移除标签条件" aria-label={`移除标签 ${name}`} onClick={() => toggleTag(id)}>
                    <Icon name="close" size={10} />
                  </button>
                </span>
              );
            })}
            {cond.query.trim() === "" && condCount === 0 && <span className="ss-none">未设置条件</span>}
          </div>
          <div className="ss-right">
            <span className="ss-meta">
              <b className="tnum">{count}</b> 条结果 · {metaText ?? "查询中…"}
            </span>
            <button type="button" className="mini-link" onClick={() => setOpen(true)}>
              调整条件
            </button>
            <button type="button" className="mini-link" onClick={clear}>
              清空
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
