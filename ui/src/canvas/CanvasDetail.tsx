// The floating detail panel over the canvas. Until the detail screen lands, a small panel names the
// chosen asset and closes; it takes the same place and class as the full panel.
import { useStore } from "zustand";
import { appStore, type AppState } from "../stores/appStore";
import { Icon } from "../components/Icon";

const selectDetail = (s: AppState) => (s.detailId ? (s.allAssets.find((a) => a.id === s.detailId) ?? null) : null);

export function CanvasDetail() {
  const asset = useStore(appStore, selectDetail);
  if (!asset) return null;
  return (
    <aside className="detail-panel floating canvas-detail-slot">
      <div className="cds-head">
        <div className="cds-name" title={asset.name}>
          {asset.name}
        </div>
        <button
          type="button"
          className="btn ghost icon-only"
          title="关闭"
          aria-label="关闭"
          onClick={() => appStore.getState().setDetailId(null)}
        >
          <Icon name="close" size={15} />
        </button>
      </div>
      <div className="cds-path">{asset.rel_path}</div>
    </aside>
  );
}
