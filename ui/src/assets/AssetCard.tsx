// One asset as a grid card and as a list row. Both are memoised on their own props, so a selection
// change redraws only the cards whose state changed.

import { memo, useState, type DragEvent, type MouseEvent } from "react";
import type { AssetRecord } from "../api/types";
import { Icon, KindIcon } from "../components/Icon";
import { tagChipStyle } from "../lib/colors";
import { formatBytes, formatDateTime, formatDurationMs } from "../lib/format";
import { kindLabel } from "../lib/kinds";
import { useThumbnail } from "../lib/useThumbnail";
import { useGifUrl } from "./gifCache";
import { Highlight } from "./Highlight";

export interface CardActions {
  click(e: MouseEvent, asset: AssetRecord, card: boolean): void;
  doubleClick(asset: AssetRecord): void;
  dragStart(e: DragEvent, asset: AssetRecord): void;
  favorite(asset: AssetRecord): void;
  rename(asset: AssetRecord): void;
  preview(asset: AssetRecord): void;
}

export interface CardProps {
  asset: AssetRecord;
  selected: boolean;
  marked: boolean;
  terms: readonly string[];
  actions: CardActions;
}

const PICTURE_KINDS = new Set(["image", "video", "pdf"]);

function usePicture(asset: AssetRecord, selected: boolean) {
  const [hover, setHover] = useState(false);
  const isGif = asset.ext.toLowerCase() === "gif";
  const gif = useGifUrl(asset.id, isGif, hover || selected);
  const thumb = useThumbnail(asset);
  const src = gif ?? thumb;
  const [failed, setFailed] = useState<string | null>(null);
  return {
    src: src !== undefined && src !== failed ? src : undefined,
    fail: () => setFailed(src ?? null),
    playing: gif !== undefined,
    isGif,
    hoverOn: () => setHover(true),
    hoverOff: () => setHover(false),
  };
}

// A dropped <img> keeps its decoded picture until the script engine collects the element, which a
// large library's heap puts off for long; emptying its source on unmount lets the picture go now.
const released = new WeakMap<HTMLImageElement, string>();
function releaseOnUnmount(img: HTMLImageElement | null) {
  if (!img) return;
  // Attached again after a release (StrictMode's second mount): the picture comes back.
  const src = released.get(img);
  if (src !== undefined) {
    img.setAttribute("src", src);
    released.delete(img);
  }
  return () => {
    const current = img.getAttribute("src");
    if (current === null) return;
    released.set(img, current);
    img.removeAttribute("src");
  };
}

function extText(ext: string, len: number, none: string): string {
  return ext ? ext.toUpperCase().slice(0, len) : none;
}

function NoPicture({ asset, small }: { asset: AssetRecord; small: boolean }) {
  if (PICTURE_KINDS.has(asset.kind))
    return (
      <div className="thumb-fallback">
        <KindIcon kind={asset.kind} size={small ? 16 : 30} />
      </div>
    );
  return <div className={`thumb-file-tile k-${asset.kind}${small ? " sm" : ""}`}>{extText(asset.ext, 5, "FILE")}</div>;
}

function DurationBadge({ ms }: { ms: number | null }) {
  const d = formatDurationMs(ms);
  if (d)
    return (
      <span className="dur-badge" title={`真实时长 ${d}（读取自视频媒体元数据）`} aria-label={`视频时长 ${d}`}>
        <Icon name="play" size={9} />
        {d}
      </span>
    );
  return (
    <span
      className="dur-badge unknown"
      title="未读取到视频时长元数据：显示占位 --:--，不做估算"
      aria-label="视频时长未知（未读取到媒体元数据）"
    >
      --:--
    </span>
  );
}

function stateClass(base: string, selected: boolean, marked: boolean, playing: boolean) {
  return `${base}${selected ? " sel" : ""}${marked ? " marked" : ""}${playing ? " gif-playing" : ""}`;
}

const stop = (e: MouseEvent) => e.stopPropagation();

export const AssetCard = memo(function AssetCard({ asset, selected, marked, terms, actions }: CardProps) {
  const pic = usePicture(asset, selected);
  const sub = asset.width && asset.height ? `${formatBytes(asset.size)} · ${asset.width}×${asset.height}` : formatBytes(asset.size);
  return (
    <article
      className={stateClass("asset-card", selected, marked, pic.playing)}
      data-id={asset.id}
      data-gif={pic.isGif ? (pic.playing ? "playing" : "static") : undefined}
      draggable
      title={`${asset.name}\n${asset.rel_path}\n双击或空格预览 · 拖到文件夹移动 · 拖到文件管理器复制`}
      onClick={(e) => actions.click(e, asset, true)}
      onDoubleClick={() => actions.doubleClick(asset)}
      onDragStart={(e) => actions.dragStart(e, asset)}
      onMouseEnter={pic.hoverOn}
      onMouseLeave={pic.hoverOff}
    >
      <div className="thumb">
        {pic.src ? <img ref={releaseOnUnmount} src={pic.src} alt={asset.name} loading="lazy" draggable={false} onError={pic.fail} /> : <NoPicture asset={asset} small={false} />}
        <span className="ext-badge">{extText(asset.ext, 99, "—")}</span>
        {asset.kind === "video" && <DurationBadge ms={asset.duration_ms} />}
        <div className={asset.favorite ? "card-quick show" : "card-quick"}>
          <button
            type="button"
            className={asset.favorite ? "quick-btn on" : "quick-btn"}
            title={asset.favorite ? "取消收藏" : "收藏"}
            onClick={(e) => {
              stop(e);
              actions.favorite(asset);
            }}
            onDoubleClick={stop}
          >
            <Icon name="star" size={13} variant={asset.favorite} />
          </button>
          <button
            type="button"
            className="quick-btn"
            title="改名"
            onClick={(e) => {
              stop(e);
              actions.rename(asset);
            }}
            onDoubleClick={stop}
          >
            <Icon name="pen" size={13} />
          </button>
          <button
            type="button"
            className="quick-btn"
            title="预览（空格）"
            onClick={(e) => {
              stop(e);
              actions.preview(asset);
            }}
            onDoubleClick={stop}
          >
            <Icon name="eye" size={13} />
          </button>
        </div>
        {selected && !marked && (
          <span className="card-check">
            <Icon name="check" size={12} />
          </span>
        )}
        {marked && <span className="marked-badge">待删除</span>}
      </div>
      <div className="card-meta">
        <div className="card-name" title={asset.name}>
          <Highlight text={asset.name} terms={terms} />
        </div>
        <div className="card-sub tnum">{sub}</div>
        {asset.tags.length > 0 && (
          <div className="card-tags">
            {asset.tags.slice(0, 3).map((t) => (
              <span key={t.id} className="mini-tag" style={tagChipStyle(t.color)}>
                <Highlight text={t.name} terms={terms} />
              </span>
            ))}
            {asset.tags.length > 3 && <span className="mini-tag more">+{asset.tags.length - 3}</span>}
          </div>
        )}
      </div>
    </article>
  );
});

export const AssetListRow = memo(function AssetListRow({ asset, selected, marked, terms, actions }: CardProps) {
  const pic = usePicture(asset, selected);
  const dur = formatDurationMs(asset.duration_ms);
  return (
    <div
      className={stateClass("al-row", selected, marked, pic.playing)}
      data-id={asset.id}
      data-gif={pic.isGif ? (pic.playing ? "playing" : "static") : undefined}
      draggable
      title={asset.rel_path}
      onClick={(e) => actions.click(e, asset, false)}
      onDragStart={(e) => actions.dragStart(e, asset)}
      onMouseEnter={pic.hoverOn}
      onMouseLeave={pic.hoverOff}
    >
      <div className="c-thumb">
        {pic.src ? <img ref={releaseOnUnmount} src={pic.src} alt="" loading="lazy" draggable={false} onError={pic.fail} /> : <NoPicture asset={asset} small />}
      </div>
      <div className="c-name ellipsis">
        {marked && "⊘ "}
        <Highlight text={asset.name} terms={terms} />
      </div>
      <div className="c-kind">
        {kindLabel(asset.kind)}
        {asset.kind === "video" && (
          <em className={dur ? "list-dur" : "list-dur unknown"} title={dur ? "真实时长（媒体元数据）" : "未读取到媒体时长元数据"}>
            {dur || "--:--"}
          </em>
        )}
      </div>
      <div className="c-size tnum">{formatBytes(asset.size)}</div>
      <div className="c-time tnum">{formatDateTime(asset.mtime)}</div>
      <div className="c-tags">
        {asset.tags.map((t) => (
          <span key={t.id} className="mini-tag" style={tagChipStyle(t.color)}>
            <Highlight text={t.name} terms={terms} />
          </span>
        ))}
      </div>
      <div className="c-fav">
        <button
          type="button"
          className={asset.favorite ? "row-fav on" : "row-fav"}
          title={asset.favorite ? "取消收藏" : "收藏"}
          onClick={(e) => {
            stop(e);
            actions.favorite(asset);
          }}
        >
          <Icon name="star" size={14} variant={asset.favorite} />
        </button>
      </div>
    </div>
  );
});
