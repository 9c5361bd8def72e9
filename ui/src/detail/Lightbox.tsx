// The shown asset full-screen, stepping through the list the user is looking at. It stays open
// while detailId changes and draws nothing while that asset is gone.

import { useEffect, useMemo, type MouseEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import { AssetPreview } from "./AssetPreview";
import { extLabel } from "./previewPlan";
import { formatBytes } from "../lib/format";
import { kindLabel } from "../lib/kinds";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { prefsStore, usePrefs, type PrefsState } from "../stores/prefsStore";
import { Icon } from "../components/Icon";
import { lightboxNav, stepId } from "./lightboxNav";
import "./Lightbox.css";

const selectOpen = (s: PrefsState) => s.previewOpen;
const selectLists = (s: AppState) => ({ detailId: s.detailId, assets: s.assets, allAssets: s.allAssets });

export function Lightbox() {
  const open = usePrefs(selectOpen);
  const { detailId, assets, allAssets } = useApp(useShallow(selectLists));
  const asset = useMemo(
    () => (open && detailId != null ? (allAssets.find((a) => a.id === detailId) ?? null) : null),
    [open, detailId, allAssets],
  );
  const nav = useMemo(() => lightboxNav(detailId, assets, allAssets), [detailId, assets, allAssets]);
  const shown = asset !== null;

  const step = (delta: -1 | 1) => {
    const id = stepId(nav, delta);
    if (id !== null) appStore.getState().setDetailId(id);
  };

  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === " ") {
        e.preventDefault();
        prefsStore.getState().closePreview();
      } else if (e.key === "ArrowLeft") {
        e.preventDefault();
        step(-1);
      } else if (e.key === "ArrowRight") {
        e.preventDefault();
        step(1);
      }
    };
    // Capture: the lightbox sits above every other screen's keys.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  if (!asset) return null;
  const close = () => prefsStore.getState().closePreview();
  const closeOnSelf = (e: MouseEvent) => {
    if (e.target === e.currentTarget) close();
  };
  const hasPos = nav.position >= 0;
  const atStart = !hasPos || nav.position === 0;
  const atEnd = !hasPos || nav.position === nav.list.length - 1;
  const EXT = extLabel(asset.ext);

  return (
    <div className="lightbox" role="dialog" aria-modal="true" aria-label="素材预览" onMouseDown={closeOnSelf}>
      <div className="lb-top">
        <div className="lb-title">
          <span className="lb-name">{asset.name}</span>
          <span className="lb-pos tnum">{hasPos ? `${nav.position + 1} / ${nav.list.length}` : kindLabel(asset.kind)}</span>
        </div>
        <button type="button" className="lb-close" title="关闭预览（Esc）" aria-label="关闭预览" onClick={close}>
          <Icon name="close" size={18} />
        </button>
      </div>
      <div className="lb-body" onMouseDown={closeOnSelf}>
        <button type="button" className="lb-nav prev" title="上一张（←）" aria-label="上一张" disabled={atStart} onClick={() => step(-1)}>
          <Icon name="left" size={22} />
        </button>
        <div className="lb-stage" onMouseDown={closeOnSelf}>
          <AssetPreview asset={asset} variant="lightbox" />
        </div>
        <button type="button" className="lb-nav next" title="下一张（→）" aria-label="下一张" disabled={atEnd} onClick={() => step(1)}>
          <Icon name="right" size={22} />
        </button>
      </div>
      <div className="lb-foot">
        <div className="lb-facts tnum">
          <span>{EXT ? `${kindLabel(asset.kind)} · ${EXT}` : kindLabel(asset.kind)}</span>
          <span>{formatBytes(asset.size)}</span>
          {asset.width && asset.height ? <span>{`${asset.width} × ${asset.height}`}</span> : null}
          <span className="lb-path mono">{asset.rel_path}</span>
        </div>
        <div className="lb-keys">
          <kbd>Esc</kbd> 关闭 <kbd>←</kbd>
          <kbd>→</kbd> 切换 <kbd>空格</kbd> 关闭
        </div>
      </div>
    </div>
  );
}
