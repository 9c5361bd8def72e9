// The card a preview shows instead of the file itself: what the file is, why it is not shown,
// its facts, an archive's listing, and the way out to the system's own programs.

import { api } from "../api/client";
import type { AssetInfo, AssetRecord } from "../api/types";
import { appStore } from "../stores/appStore";
import { errorText } from "../lib/errors";
import { formatBytes } from "../lib/format";
import { archiveRows, extLabel, infoRows } from "./previewPlan";

export interface InfoCardProps {
  asset: AssetRecord;
  info: AssetInfo | null;
  title: string;
  reason?: string;
  cover?: string;
  sample?: string;
}

/** Runs open or reveal; a failure shows its error text as a toast. */
export function runFileAction(action: (id: string) => Promise<unknown>, assetId: string): void {
  action(assetId).catch((e) => appStore.getState().showToast(errorText(e, "操作失败")));
}

export function InfoCard({ asset, info, title, reason, cover, sample }: InfoCardProps) {
  const badge = extLabel(asset.ext).slice(0, 5) || "FILE";
  const archive = info?.archive;
  const entries = archive ? archiveRows(archive.entries) : [];
  return (
    <div className="info-card" data-testid="info-card">
      <div className="ic-head">
        <span className="ic-badge">{badge}</span>
        <div className="ic-head-texts">
          <div className="ic-title">{title}</div>
          {reason && <div className="ic-reason">{reason}</div>}
        </div>
      </div>
      {cover && <img className="pv-cover info-cover" src={cover} alt="" data-preview="cover" draggable={false} />}
      {sample && <img className="pv-img font-sample" src={sample} alt={asset.name} data-preview="font" draggable={false} />}
      <div className="ic-grid">
        {infoRows(asset, info).map((row) => (
          <div className="ic-row" key={row.label}>
            <span>{row.label}</span>
            <b>{row.value}</b>
          </div>
        ))}
      </div>
      {archive && entries.length > 0 && (
        <div className="ic-archive" data-testid="archive-list">
          {entries.map((entry, i) => (
            <div className="ic-arc-row" key={`${i}:${entry.name}`}>
              <span className="ic-arc-name" title={entry.name}>
                {entry.name}
              </span>
              <span className="ic-arc-size">{formatBytes(entry.size)}</span>
            </div>
          ))}
          {archive.truncated && <div className="ic-arc-more">仅列前 {archive.limit} 条</div>}
        </div>
      )}
      <div className="ic-actions">
        <button type="button" className="btn" data-testid="ic-open" onClick={() => runFileAction(api.openAsset, asset.id)}>
          系统打开
        </button>
        <button type="button" className="btn ghost" data-testid="ic-reveal" onClick={() => runFileAction(api.revealAsset, asset.id)}>
          文件管理器
        </button>
      </div>
    </div>
  );
}
