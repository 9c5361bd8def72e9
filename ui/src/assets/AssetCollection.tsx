// The grid or list of the assets shown. Up to a few hundred assets every card is in the document;
// beyond that only the rows near the viewport are drawn, with padding standing in for the rest, so a
// library of 100,000 files scrolls as lightly as a small one.

import { useCallback, useImperativeHandle, useLayoutEffect, useRef, useState, type Ref, type RefObject } from "react";
import type { AssetRecord } from "../api/types";
import { useViewport } from "../lib/useViewport";
import { AssetCard, AssetListRow, type CardActions } from "./AssetCard";
import { gridColumns, rowWindow, slotCount } from "../lib/virtualRows";

/** Up to this many assets every card or row is drawn. */
export const DRAW_ALL_UP_TO = 300;
const GRID_GAP = 14;
const LIST_GAP = 6;
const LIST_ROW = 54;
const OVERSCAN_ROWS = 3;

export interface CollectionHandle {
  /** Brings the asset at this index into view, drawing its row first when it is not drawn. */
  scrollToIndex(index: number): void;
}

interface Props {
  mode: "grid" | "list";
  assets: AssetRecord[];
  selected: ReadonlySet<string>;
  marked: Record<string, true>;
  terms: readonly string[];
  thumbSize: number;
  actions: CardActions;
  scroller: RefObject<HTMLDivElement | null>;
  handle: Ref<CollectionHandle>;
}

export function AssetCollection({ mode, assets, selected, marked, terms, thumbSize, actions, scroller, handle }: Props) {
  const body = useRef<HTMLDivElement>(null);
  const virtual = assets.length > DRAW_ALL_UP_TO;
  const scrollerOf = useCallback(() => scroller.current, [scroller]);
  const view = useViewport(scrollerOf, body, virtual);
  const grid = mode === "grid";
  const gap = grid ? GRID_GAP : LIST_GAP;
  const columns = grid ? gridColumns(view.width, thumbSize, GRID_GAP) : 1;
  const cardWidth = (view.width - GRID_GAP * (columns - 1)) / columns;
  // Cards share one height (the stylesheet fixes the text area), measured from a drawn card.
  const [measured, setMeasured] = useState<number | null>(null);
  const rowHeight = grid ? (measured ?? Math.round(cardWidth * 0.75 + 90)) : LIST_ROW;
  const stride = rowHeight + gap;
  const rows = Math.ceil(assets.length / columns);
  // Rows far below a big scroll jump are drawn at once: the window follows the scroll position.
  const win = virtual ? rowWindow(rows, stride, view.top, view.height, OVERSCAN_ROWS) : null;

  useLayoutEffect(() => {
    if (!virtual || !grid) return;
    const card = body.current?.querySelector<HTMLElement>(".asset-card");
    if (card && card.offsetHeight > 0 && card.offsetHeight !== measured) setMeasured(card.offsetHeight);
  });

  useImperativeHandle(
    handle,
    () => ({
      scrollToIndex: (index) => {
        const el = scroller.current;
        const inner = body.current;
        if (!el || !inner || index < 0) return;
        const id = assets[index]?.id;
        const drawn = id ? inner.querySelector<HTMLElement>(`[data-id="${CSS.escape(id)}"]`) : null;
        if (drawn) {
          drawn.scrollIntoView({ block: "nearest" });
          return;
        }
        const row = Math.floor(index / columns);
        const rowTop = inner.offsetTop + row * stride;
        if (rowTop < el.scrollTop) el.scrollTop = rowTop - 8;
        else el.scrollTop = rowTop + rowHeight - el.clientHeight + 8;
      },
    }),
    [assets, columns, stride, rowHeight, scroller],
  );

  const shown = win ? assets.slice(win.start * columns, win.end * columns) : assets;
  const pad = win ? { paddingTop: win.padTop, paddingBottom: win.padBottom } : undefined;
  // A long collection keys its cards by place, so a card scrolled out draws the asset scrolled in
  // rather than being dropped for a new one: a jump through a large library then updates a few
  // dozen cards instead of making and collecting their elements.
  const slots = win ? slotCount(stride, view.height, OVERSCAN_ROWS, columns) : 0;
  const first = win ? win.start * columns : 0;
  const keyOf = (a: AssetRecord, i: number) => (win ? (first + i) % slots : a.id);

  if (grid)
    return (
      <div
        ref={body}
        className={virtual ? "asset-grid virtual" : "asset-grid"}
        data-testid="asset-grid"
        style={{ ["--grid-min" as string]: `${thumbSize}px`, ...pad }}
      >
        {shown.map((a, i) => (
          <AssetCard key={keyOf(a, i)} asset={a} selected={selected.has(a.id)} marked={marked[a.id] === true} terms={terms} actions={actions} />
        ))}
      </div>
    );
  return (
    <div className={virtual ? "asset-list virtual" : "asset-list"}>
      <div className="al-head">
        <div className="c-thumb" />
        <div className="c-name">名称</div>
        <div className="c-kind">类型</div>
        <div className="c-size">大小</div>
        <div className="c-time">修改时间</div>
        <div className="c-tags">标签</div>
        <div className="c-fav">收藏</div>
      </div>
      <div ref={body} className="al-body" style={pad}>
        {shown.map((a, i) => (
          <AssetListRow key={keyOf(a, i)} asset={a} selected={selected.has(a.id)} marked={marked[a.id] === true} terms={terms} actions={actions} />
        ))}
      </div>
    </div>
  );
}

/** Scrolls back to the top whenever `key` changes (a new filter or sort), before the frame is drawn. */
export function useScrollTopOn(scroller: RefObject<HTMLDivElement | null>, key: unknown) {
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [scroller, key]);
}
