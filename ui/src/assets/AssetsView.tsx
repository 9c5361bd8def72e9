// The library screen: sidebar, toolbar, the grid or list of the assets shown, the scan flag and the
// batch bar. It owns the selection gestures, the library's keyboard shortcuts and the drag-out.

import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent, type PointerEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import type { AssetRecord } from "../api/types";
import { DetailPanel } from "../detail/DetailPanel";
import { SmartFolderEditor } from "../dialogs/SmartFolderEditor";
import { dragOutPaths, startDragOut } from "../components/dragOut";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { prefsStore } from "../stores/prefsStore";
import { useStore } from "zustand";
import { LibrarySidebar } from "../sidebar/LibrarySidebar";
import { AssetCollection, useScrollTopOn, type CollectionHandle } from "./AssetCollection";
import type { CardActions } from "./AssetCard";
import { BatchBar } from "./BatchBar";
import { FilterEmpty, FirstRun } from "./EmptyStates";
import { searchTerms } from "./searchTerms";
import { LibraryToolbar } from "./LibraryToolbar";
import { importLibraryFolder } from "./pickFolder";
import { arrowTarget, clickKind, columnsOf, rangeSelection } from "./selection";
import "./AssetsView.css";

const SIDEBAR_DEFAULT = 236;

const selectView = (s: AppState) => ({
  activeLibId: s.activeLibId,
  assets: s.assets,
  viewMode: s.viewMode,
  scanProgress: s.scanProgress,
  selected: s.selected,
  filter: s.filter,
  sort: s.sort,
});
const selectPrefs = (p: ReturnType<typeof prefsStore.getState>) => ({
  sidebarWidth: p.sidebarWidth,
  thumbSize: p.thumbSize,
  marked: p.marked,
});

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

function SideResizer() {
  const onPointerDown = (e: PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = prefsStore.getState().sidebarWidth;
    document.body.classList.add("resizing");
    const move = (ev: globalThis.PointerEvent) => prefsStore.getState().setSidebarWidth(startWidth + ev.clientX - startX);
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      document.body.classList.remove("resizing");
      prefsStore.getState().persist();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
  };
  return (
    <div
      className="side-resizer lib-side-handle"
      title="拖拽调整侧栏宽度（双击恢复默认）"
      onPointerDown={onPointerDown}
      onDoubleClick={() => {
        prefsStore.getState().setSidebarWidth(SIDEBAR_DEFAULT);
        prefsStore.getState().persist();
      }}
    />
  );
}

export function AssetsView() {
  const { activeLibId, assets, viewMode, scanProgress, selected, filter, sort } = useApp(useShallow(selectView));
  const { sidebarWidth, thumbSize, marked } = useStore(prefsStore, useShallow(selectPrefs));
  const [importing, setImporting] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const collection = useRef<CollectionHandle>(null);
  const anchor = useRef<string | null>(null);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const terms = useMemo(() => (filter.type === "search" ? searchTerms(filter.query) : []), [filter]);
  useScrollTopOn(scroller, `${JSON.stringify(filter)}|${sort.field}:${sort.dir}|${viewMode}`);

  const actions = useMemo<CardActions>(
    () => ({
      click: (e: MouseEvent, asset: AssetRecord, card: boolean) => {
        const s = appStore.getState();
        const kind = clickKind(e);
        if (kind === "single" || kind === "toggle") {
          anchor.current = asset.id;
          s.toggleSelect(asset.id, kind === "toggle");
        } else {
          if (anchor.current === null || !s.selected.includes(anchor.current)) anchor.current = s.selected.at(-1) ?? s.detailId;
          s.setSelected(rangeSelection(s.assets, s.selected, anchor.current, asset.id, kind === "range-add"));
        }
        if (card && kind !== "single" && appStore.getState().detailId === null) appStore.getState().setDetailId(asset.id);
      },
      doubleClick: (asset: AssetRecord) => {
        appStore.getState().setDetailId(asset.id);
        prefsStore.getState().openPreview();
      },
      dragStart: (e: DragEvent, asset: AssetRecord) => {
        // Never an in-page drag: the files go to the system, which hands them to the drop target.
        e.preventDefault();
        const s = appStore.getState();
        const paths = dragOutPaths(asset, s.selected, s.allAssets, (a) => s.assetAbsPath(a));
        void startDragOut(paths);
      },
      favorite: (asset: AssetRecord) => void appStore.getState().toggleFavorite([asset.id]),
      rename: (asset: AssetRecord) =>
        appStore.getState().openNamePrompt({ mode: "rename-asset", assetId: asset.id, initial: asset.name }),
      preview: (asset: AssetRecord) => {
        appStore.getState().setDetailId(asset.id);
        prefsStore.getState().openPreview();
      },
    }),
    [],
  );

  const onKeyDown = useCallback((e: KeyboardEvent) => {
    if (isTyping(e.target)) return;
    const s = appStore.getState();
    const p = prefsStore.getState();
    if (s.sfModal.open || p.previewOpen) return;
    if (e.ctrlKey || e.metaKey) {
      if (e.key === "f" || e.key === "F") {
        e.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
      }
      return;
    }
    switch (e.key) {
      case " ":
        e.preventDefault();
        if (s.detailId) p.openPreview();
        return;
      case "Escape":
        if (s.detailId) s.setDetailId(null);
        else if (s.selected.length > 0) s.setSelected([]);
        return;
      case "Delete":
      case "Backspace":
        if (s.selected.length === 0) return;
        e.preventDefault();
        p.setMarked(s.selected, true);
        s.showToast(`已标记 ${s.selected.length} 项待删除（仅本地标记，不会删除源文件）`);
        return;
    }
    const horizontal = e.key === "ArrowLeft" ? -1 : e.key === "ArrowRight" ? 1 : 0;
    const vertical = e.key === "ArrowUp" ? -1 : e.key === "ArrowDown" ? 1 : 0;
    if ((horizontal === 0 && vertical === 0) || s.assets.length === 0) return;
    e.preventDefault();
    const grid = scroller.current?.querySelector<HTMLElement>(".asset-grid");
    const columns = grid ? columnsOf(getComputedStyle(grid).gridTemplateColumns) : 1;
    const index = arrowTarget(s.assets, s.detailId, s.selected, horizontal + vertical * columns);
    const id = s.assets[index].id;
    anchor.current = id;
    s.setSelected([id]);
    s.setDetailId(id);
    requestAnimationFrame(() => collection.current?.scrollToIndex(index));
  }, []);

  useEffect(() => {
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [onKeyDown]);

  const runImport = useCallback(async () => {
    if (importing) return;
    await importLibraryFolder(setImporting);
  }, [importing]);

  if (activeLibId === null) return <FirstRun />;

  return (
    <div className="assets-view">
      <aside className="lib-side" style={{ width: sidebarWidth }}>
        <LibrarySidebar />
        <SideResizer />
      </aside>
      <section className="lib-main">
        <LibraryToolbar onImport={() => void runImport()} importing={importing} searchRef={searchRef} />
        <div className="lib-content" ref={scroller}>
          {assets.length === 0 ? (
            <FilterEmpty />
          ) : (
            <AssetCollection
              mode={viewMode}
              assets={assets}
              selected={selectedSet}
              marked={marked}
              terms={terms}
              thumbSize={thumbSize}
              actions={actions}
              scroller={scroller}
              handle={collection}
            />
          )}
        </div>
        {scanProgress !== "" && (
          <div className="scan-flag">
            <span className="pulse-dot" />
            {scanProgress}
          </div>
        )}
        <BatchBar />
      </section>
      <DetailPanel />
      <SmartFolderEditor />
    </div>
  );
}
