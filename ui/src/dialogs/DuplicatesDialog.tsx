// The duplicate report of the active library: groups with a trash per copy, the keep policy and the
// whole-library cleanup plan request, and the safe-trash batches with their restore.
import { useShallow } from "zustand/react/shallow";
import type { CleanupBatch, DuplicateGroup } from "../api/types";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { formatBytes, formatDateTime } from "../lib/format";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { keepPolicyChoices, ruleNo, shortHash } from "./cleanupTexts";
import { useProgressive } from "./useProgressive";
import "./DuplicatesDialog.css";

const selectDup = (s: AppState) => ({
  open: s.dupOpen,
  report: s.dupReport,
  loading: s.dupLoading,
  policy: s.cleanupPolicy,
  planLoading: s.cleanupPlanLoading,
  planError: s.cleanupPlanError,
  batches: s.cleanupBatches,
});

const BATCHES_SHOWN = 6;

function askTrash(id: string, name: string, size: number) {
  const app = appStore.getState();
  app.askConfirm({
    title: "移到回收站",
    body: `确认把「${name}」移到回收站？`,
    detail: `文件（${formatBytes(size)}）会移入回收站并在此素材库里标记为丢失；可从回收站找回。不会自动批量删除任何文件。`,
    confirmLabel: "移到回收站",
    danger: true,
    onConfirm: () => appStore.getState().trashDuplicates([id]),
  });
}

function askRestore(b: CleanupBatch) {
  appStore.getState().askConfirm({
    title: "恢复本批文件",
    body: `确认把批次 ${b.batch_id} 的 ${b.moved} 个文件从安全回收站移回原路径？`,
    detail: "逐个移回并校验 SHA-256；若原位置已存在同名文件则不覆盖，本批恢复自动回滚。恢复后索引 missing 复位。",
    confirmLabel: "恢复本批",
    onConfirm: () => appStore.getState().restoreBatch(b.batch_id),
  });
}

function Group({ g, index }: { g: DuplicateGroup; index: number }) {
  return (
    <div className="dup-group">
      <div className="dup-group-head">
        <span className="rule-no tnum">{ruleNo(index)}</span>
        <div className="dup-group-titles">
          <div className="dup-group-title">{g.count} 个文件内容完全相同</div>
          <div className="dup-group-sub mono">
            每个 {formatBytes(g.size)} · SHA-256 {shortHash(g.hash)}
          </div>
        </div>
        <span className="dup-wasted tnum">可释放 {formatBytes(g.wasted)}</span>
      </div>
      {g.items.map((a) => (
        <div className="dup-row" key={a.id}>
          <Icon name="file" size={14} className="dup-row-ic" />
          <span className="dup-name ellipsis" title={a.name}>
            {a.name}
          </span>
          <span className="dup-path ellipsis mono" title={a.rel_path}>
            {a.rel_path}
          </span>
          <button
            type="button"
            className="btn ghost sm dup-trash"
            title={`把 ${a.name} 移到回收站（需确认）`}
            onClick={() => askTrash(a.id, a.name, a.size)}
          >
            <Icon name="trash" size={13} />
            移到回收站
          </button>
        </div>
      ))}
    </div>
  );
}

function Groups({ groups }: { groups: DuplicateGroup[] }) {
  const { visible, more, marker } = useProgressive(groups);
  return (
    <div className="dup-groups">
      {visible.map((g, i) => (
        <Group key={g.hash} g={g} index={i} />
      ))}
      {more && <div className="list-more" ref={marker} />}
    </div>
  );
}

function Batches({ batches }: { batches: CleanupBatch[] }) {
  if (batches.length === 0) return null;
  return (
    <div className="dup-batches">
      <div className="dup-batches-head">
        <span>清理批次（安全回收站 · 可恢复）</span>
        <span className="dup-chip tnum">共 {batches.length} 批</span>
      </div>
      {batches.slice(0, BATCHES_SHOWN).map((b) => (
        <div className="dup-batch-row" key={b.batch_id}>
          <span className={b.restored ? "clean-tag restored" : "clean-tag removed"}>{b.restored ? "已恢复" : "可恢复"}</span>
          <span className="dup-batch-id mono ellipsis" title={b.batch_id}>
            {b.batch_id}
          </span>
          <span className="dup-batch-meta tnum ellipsis">
            {`${formatDateTime(b.created_at)} · ${b.policy_label} · ${b.moved} 个 · ${formatBytes(b.total_bytes)}`}
          </span>
          {b.restored ? (
            <span className="dup-batch-done">已于 {formatDateTime(b.restored_at)} 恢复</span>
          ) : (
            <button
              type="button"
              className="btn ghost sm"
              title="把本批文件移回原路径并校验 SHA-256"
              onClick={() => askRestore(b)}
            >
              <Icon name="undo" size={13} />
              恢复本批
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

export function DuplicatesDialog() {
  const { open, report, loading, policy, planLoading, planError, batches } = useApp(useShallow(selectDup));
  if (!open) return null;
  const app = appStore.getState();

  let body;
  if (loading && !report) {
    body = <div className="dup-empty">正在比对文件内容…</div>;
  } else if (report && report.group_count === 0) {
    body = (
      <>
        <div className="dup-empty">
          没有发现内容相同的重复文件（同大小候选 {report.candidate_files} 个，比对耗时 {report.elapsed_ms} ms）
        </div>
        <Batches batches={batches} />
      </>
    );
  } else if (report) {
    body = (
      <>
        <div className="dup-summary">
          <span className="dup-sum-main">共 {report.group_count} 组重复</span>
          <span>重复文件 {report.duplicate_files} 个</span>
          <span className="dup-sum-free">可释放 {formatBytes(report.total_wasted)}</span>
          <span className="dup-chip tnum">同大小候选 {report.candidate_files} 个</span>
          <span className="dup-chip tnum">比对耗时 {report.elapsed_ms} ms</span>
        </div>
        <div className="dup-clean-bar">
          <div className="dup-clean-row">
            <span className="dup-clean-label">整组安全清理 · 保留策略</span>
            <div className="chip-row">
              {keepPolicyChoices.map((c) => (
                <button
                  type="button"
                  key={c.policy}
                  className={c.policy === policy ? "chip on" : "chip"}
                  title={`每个重复组按「${c.label}」保留 1 份，其余移入安全回收站`}
                  onClick={() => app.setCleanupPolicy(c.policy)}
                >
                  {c.label}
                </button>
              ))}
            </div>
            <button
              type="button"
              className="btn primary sm dup-clean-btn"
              title="生成删前清单与空间预检（不移动任何文件，确认后才执行）"
              disabled={planLoading}
              onClick={() => void app.previewCleanup()}
            >
              <Icon name="trash" size={13} />
              {planLoading ? "生成清单中…" : "生成删前清单（整组安全清理）"}
            </button>
          </div>
          <div className="dup-clean-hint">每组保留 1 份，其余移入安全回收站（可恢复、非直接删除）</div>
          {planError && <div className="modal-err">生成删前清单失败：{planError}</div>}
        </div>
        <Groups groups={report.groups} />
        <Batches batches={batches} />
      </>
    );
  } else {
    body = <div className="dup-empty">尚未检测。点「重新检测」开始。</div>;
  }

  return (
    <Dialog
      className="dup-modal"
      title="重复文件"
      subtitle="按内容 SHA-256 判定完全相同 · 只读检测 · 整组安全清理走「策略 + 删前清单 + 空间预检」移入安全回收站（不直接删除）"
      icon="copy"
      onClose={app.closeDupModal}
      foot={
        <div className="dup-foot">
          <span className="modal-note">
            {report
              ? "检测只读，不会改动文件内容；清理先出清单与预检，确认后整批移入安全回收站（失败整批不删）。"
              : "检测只读，不会改动文件内容。"}
          </span>
          <button type="button" className="btn ghost" disabled={loading} onClick={() => void app.loadDuplicates()}>
            <Icon name="refresh" size={14} className={loading ? "spin" : undefined} />
            {loading ? "检测中…" : "重新检测"}
          </button>
        </div>
      }
    >
      {body}
    </Dialog>
  );
}
