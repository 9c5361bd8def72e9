// The performance report (start-up, scans, search, the large-library benchmark, catalogue and
// safe-trash figures) and the diagnostics export into a folder the user picks.
import { useState } from "react";
import { useShallow } from "zustand/react/shallow";
import type { PerfReport, PerfScan } from "../api/types";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { formatBytes, formatDateTime } from "../lib/format";
import { open } from "../shell/shell";
import { appStore, useApp, type AppState } from "../stores/appStore";
import "./PerfDialog.css";

const selectPerf = (s: AppState) => ({
  open: s.perfOpen,
  report: s.perfState,
  loading: s.perfLoading,
  exporting: s.exporting,
  exportResult: s.exportResult,
});

/** The chosen folder, or null when cancelled, not a single path, or the picker failed. */
export async function pickExportFolder(): Promise<string | null> {
  try {
    const picked = await open({ directory: true, multiple: false, title: "选择诊断包导出到的文件夹（日志 + 版本信息）" });
    return typeof picked === "string" && picked !== "" ? picked : null;
  } catch {
    return null;
  }
}

// Kept for the life of the page: closing the dialog does not forget the last export attempt.
let lastError = "";
let lastTarget = "";

const dash = (v: number | null | undefined) => (v == null ? "—" : String(v));
const n0 = (v: number | null | undefined) => v ?? 0;
const modeLabel = (mode: string) => (mode === "incremental" ? "增量" : "全量");
const modeClass = (mode: string) => (mode === "incremental" ? "incremental" : "full");

function ModePill({ mode }: { mode: string }) {
  return <span className={`perf-mode ${modeClass(mode)}`}>{modeLabel(mode)}</span>;
}

function Figure({ value }: { value: string }) {
  return (
    <div className="perf-figure tnum">
      {value}
      <span className="perf-unit">ms</span>
    </div>
  );
}

function Cards({ r }: { r: PerfReport }) {
  const startup = r.startup;
  const recent = startup?.recent_ms ?? [];
  const scans = r.scans ?? [];
  const last: PerfScan | undefined = scans[scans.length - 1];
  const search = r.search;
  const bench = r.bench ?? null;
  const benchRows: [string, number | null, boolean][] = bench
    ? [
        ["首次全量扫描", bench.scan_ms, false],
        ["增量索引（unchanged）", bench.rescan_ms, true],
        ["二次增量复扫", bench.rescan2_ms, false],
        ["查询最差 p95（8 场景 ×30）", bench.worst_p95_ms, false],
        ["重复检测（2050 条候选）", bench.dup_ms, false],
        ["清理预检（只读）", bench.cleanup_preview_ms, false],
      ]
    : [];
  return (
    <div className="perf-cards">
      <div className="perf-card">
        <div className="perf-card-label">启动耗时（进程启动 → 首屏可交互）</div>
        <Figure value={dash(startup?.median_ms)} />
        <div className="perf-card-sub tnum">
          {`最近 ${recent.length} 次中位数 · 采样 ${n0(startup?.samples)} 次`}
          {recent.length > 0 && ` · [${recent.join(", ")}] ms`}
        </div>
      </div>
      <div className="perf-card">
        <div className="perf-card-label">
          最新扫描
          {last && <ModePill mode={last.mode} />}
        </div>
        <Figure value={dash(last?.elapsed_ms)} />
        <div className="perf-card-sub tnum">
          {last
            ? `共 ${last.total} 条 · 新增 ${last.added} · 更新 ${last.updated} · 未变 ${last.unchanged} · 丢失 ${last.missing}`
            : "还没有扫描记录（启动时扫描一次即可产生）"}
        </div>
      </div>
      <div className="perf-card">
        <div className="perf-card-label">搜索耗时 p95（最近 {n0(search?.samples)} 次）</div>
        <Figure value={dash(search?.p95_ms)} />
        <div className="perf-card-sub tnum">
          {`p50 ${dash(search?.p50_ms)} ms · avg ${dash(search?.avg_ms)} ms · max ${dash(search?.max_ms)} ms （后端 SQLite 实测，不含渲染）`}
        </div>
      </div>
      <div className="perf-card accent">
        <div className="perf-card-label">大库基准（{bench ? `${bench.asset_count} 条素材` : "未导入 bench.json"}）</div>
        {bench ? (
          <div className="perf-bench">
            {benchRows.map(([label, v, hi]) => (
              <div className={hi ? "perf-kv hi" : "perf-kv"} key={label}>
                <span>{label}</span>
                <b className="tnum">{dash(v)} ms</b>
              </div>
            ))}
          </div>
        ) : (
          <div className="perf-card-sub">
            将 --search-bench 的输出拷到 diagnostics/bench.json 后，这里会显示 2050 条大库的扫描 / 增量 / 查询 p95 /
            重复检测 / 清理预检实测值。
          </div>
        )}
      </div>
    </div>
  );
}

function Panels({ r }: { r: PerfReport }) {
  const scans = (r.scans ?? []).slice().reverse().slice(0, 6);
  const db = r.db;
  const trash = r.safe_trash;
  const pairs: [string, string][] = [
    ["素材（未丢失）", String(n0(db?.assets))],
    ["素材库", String(n0(db?.libraries))],
    ["标签 / 智能文件夹", `${n0(db?.tags)} / ${n0(db?.smart_folders)}`],
    ["本地索引库大小", formatBytes(n0(db?.db_size_bytes))],
    ["安全回收站批次", `${n0(trash?.batches)} 批 · ${formatBytes(n0(trash?.total_bytes))}`],
    ["应用版本", `v${r.app_version ?? ""}`],
  ];
  return (
    <div className="perf-panels">
      <div className="perf-panel">
        <div className="perf-panel-head">
          最近扫描记录<span className="dup-chip mono">perf.jsonl</span>
        </div>
        {scans.length === 0 ? (
          <div className="perf-empty">暂无扫描记录</div>
        ) : (
          <table className="perf-table">
            <thead>
              <tr>
                <th>时间</th>
                <th>方式</th>
                <th>总数</th>
                <th>耗时</th>
              </tr>
            </thead>
            <tbody>
              {scans.map((s, i) => (
                <tr key={`${s.ts}-${i}`}>
                  <td className="tnum">{formatDateTime(s.ts)}</td>
                  <td>
                    <ModePill mode={s.mode} />
                  </td>
                  <td className="tnum">{s.total}</td>
                  <td className="tnum">{s.elapsed_ms} ms</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div className="perf-panel">
        <div className="perf-panel-head">索引与回收站</div>
        {pairs.map(([k, v]) => (
          <div className="perf-kv" key={k}>
            <span>{k}</span>
            <b className="tnum">{v}</b>
          </div>
        ))}
      </div>
    </div>
  );
}

export function PerfDialog() {
  const { open: isOpen, report, loading, exporting, exportResult } = useApp(useShallow(selectPerf));
  const [error, setError] = useState(lastError);
  const [target, setTarget] = useState(lastTarget);
  if (!isOpen) return null;
  const app = appStore.getState();

  const remember = (err: string, folder?: string) => {
    lastError = err;
    setError(err);
    if (folder !== undefined) {
      lastTarget = folder;
      setTarget(folder);
    }
  };
  const runExport = async () => {
    if (appStore.getState().exporting) return;
    remember("");
    const folder = await pickExportFolder();
    if (!folder) {
      remember("未选择文件夹：已取消导出");
      return;
    }
    remember("", folder);
    const result = await appStore.getState().exportDiagnostics(folder);
    if (!result) remember("导出失败，请检查目标文件夹是否可写");
  };

  let body;
  if (loading && !report) body = <div className="perf-empty">正在读取性能与诊断数据…</div>;
  else if (!report) body = <div className="perf-empty">暂无性能数据。点「刷新」重新读取。</div>;
  else {
    const files = exportResult?.diagnostics_files ?? [];
    body = (
      <>
        <Cards r={report} />
        <Panels r={report} />
        <div className="perf-export">
          <div className="perf-export-main">
            <div className="perf-export-texts">
              <div className="perf-panel-head">崩溃日志与诊断一键导出</div>
              <div className="perf-export-desc">
                把 diagnostics 下的 crash-*.log / crash-index.jsonl / client-errors.log / startup.jsonl / perf.jsonl /
                cleanup-log.jsonl 与版本信息（version.json）打包到指定文件夹，并生成 manifest.json（SHA-256 清单）与 .zip
              </div>
            </div>
            <button type="button" className="btn primary" disabled={exporting} onClick={() => void runExport()}>
              <Icon name="download" size={14} />
              {exporting ? "正在打包…" : "选择文件夹并导出诊断包"}
            </button>
          </div>
          {error && <div className="modal-err">{error}</div>}
          {exportResult && (
            <div className="perf-export-result">
              <div className="perf-export-ok">
                <Icon name="check" size={14} />
                {`已导出 ${exportResult.package}：${exportResult.files_count} 个文件 · zip ${formatBytes(exportResult.zip_bytes ?? 0)}`}
              </div>
              {(
                [
                  ["文件夹", exportResult.folder],
                  ["压缩包", exportResult.zip],
                ] as const
              ).map(([k, v]) => (
                <div className="perf-kv" key={k}>
                  <span>{k}</span>
                  <b className="mono ellipsis" title={v}>
                    {v}
                  </b>
                </div>
              ))}
              <div className="perf-export-files">
                包含日志：
                {files.length > 0 ? files.map((f) => f.name).join("、") : "（暂无诊断日志，仅版本信息与清单）"}
              </div>
              {target && <div className="perf-export-files">导出目标：{target}</div>}
            </div>
          )}
          <div className="modal-note perf-diag-note">
            <Icon name="alert" size={12} />
            {` 诊断目录：${report.diagnostics_dir ?? ""}（只读打包，不上传任何服务器，不改动素材文件）`}
          </div>
        </div>
      </>
    );
  }

  return (
    <Dialog
      className="perf-modal"
      title="性能与诊断"
      subtitle="启动 / 扫描 / 搜索耗时实测 · 2050 条大库基准对照 · 崩溃日志一键导出"
      icon="sparkle"
      onClose={app.closePerfModal}
      foot={
        <>
          <button type="button" className="btn ghost" disabled={loading} onClick={() => void app.loadPerf()}>
            <Icon name="refresh" size={14} className={loading ? "spin" : undefined} />
            {loading ? "读取中…" : "刷新"}
          </button>
          <button type="button" className="btn ghost" onClick={app.closePerfModal}>
            关闭
          </button>
        </>
      }
    >
      {body}
    </Dialog>
  );
}
