// The cleanup plan, its run and its undo, in three forms: the plan with its prechecks, the result of a
// run with the restore of its batch, or why nothing was done. The plan itself is the confirmation.
import { useShallow } from "zustand/react/shallow";
import type { CleanupPlan, CleanupPlanGroup, CleanupResult, PlanCopy, PrecheckItem, RestoreResult } from "../api/types";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { formatBytes } from "../lib/format";
import { appStore, useApp, type AppState } from "../stores/appStore";
import {
  executeLabel,
  failureSubtitle,
  groupRemoveLine,
  planSummary,
  precheckLine,
  restoreTitle,
  resultSubtitle,
  ruleNo,
  shortHash,
  stageTitle,
} from "./cleanupTexts";
import { useProgressive } from "./useProgressive";
import "./DuplicatesDialog.css";

const selectPlan = (s: AppState) => ({
  plan: s.cleanupPlan,
  planLoading: s.cleanupPlanLoading,
  planError: s.cleanupPlanError,
  busy: s.cleanupBusy,
  result: s.cleanupResult,
  restore: s.cleanupRestore,
});

const NO_ITEMS: PlanCopy[] = [];
const SAFETY_NOTE =
  "执行顺序：写批次清单 manifest → 逐个移入安全回收站 → 索引标记 missing。任一步失败整批不删（已移动文件自动回滚）； 移入后可在「清理批次」一键恢复并校验 SHA-256。";

function Checks({ checks }: { checks: PrecheckItem[] }) {
  return (
    <div className="clean-checks">
      {checks.map((c) => (
        <div className={c.ok ? "clean-check ok" : "clean-check fail"} key={c.id}>
          <span className="clean-check-mark">{c.ok ? "✓" : "✗"}</span>
          <span className="clean-check-label">{c.label}</span>
          <span className="clean-check-detail">{c.detail}</span>
        </div>
      ))}
    </div>
  );
}

function ItemRow({ tag, tagClass, item }: { tag: string; tagClass: string; item: PlanCopy }) {
  return (
    <div className={tagClass === "keep" ? "clean-item-row keep" : "clean-item-row"}>
      <span className={`clean-tag ${tagClass}`}>{tag}</span>
      <span className="clean-item-name ellipsis" title={item.rel_path}>
        {item.name}
      </span>
      <span className="clean-item-path ellipsis mono" title={item.rel_path}>
        {item.rel_path}
      </span>
      <span className="clean-item-size tnum">{formatBytes(item.size ?? 0)}</span>
    </div>
  );
}

function PlanGroups({ groups }: { groups: CleanupPlanGroup[] }) {
  const { visible, more, marker } = useProgressive(groups);
  if (groups.length === 0) return null;
  return (
    <div className="clean-groups">
      {visible.map((g, i) => (
        <div className="clean-group" key={g.hash || g.group_hash}>
          <div className="dup-group-head">
            <span className="rule-no tnum">{ruleNo(i)}</span>
            <div className="dup-group-titles">
              <div className="dup-group-title">{g.count} 个文件内容完全相同</div>
              <div className="dup-group-sub mono">
                每个 {formatBytes(g.size)} · SHA-256 {shortHash(g.hash || g.group_hash || "")}
              </div>
            </div>
            <span className="dup-wasted">{groupRemoveLine(g.remove.length)}</span>
          </div>
          <ItemRow tag="保留" tagClass="keep" item={g.kept} />
          {g.remove.map((r) => (
            <ItemRow key={r.asset_id} tag="待移" tagClass="removed" item={r} />
          ))}
        </div>
      ))}
      {more && <div className="list-more" ref={marker} />}
    </div>
  );
}

function MovedItems({ items, restored }: { items: PlanCopy[]; restored: boolean }) {
  const { visible, more, marker } = useProgressive(items);
  if (items.length === 0) return null;
  return (
    <div className="clean-groups">
      {visible.map((it) => (
        <ItemRow key={it.asset_id} tag={restored ? "已恢复" : "已移入"} tagClass={restored ? "restored" : "removed"} item={it} />
      ))}
      {more && <div className="list-more" ref={marker} />}
    </div>
  );
}

function PlanForm({ plan, loading, error, busy }: { plan: CleanupPlan; loading: boolean; error: string | null; busy: boolean }) {
  const app = appStore.getState();
  const pc = plan.precheck;
  const passed = pc?.ok === true;
  return (
    <Dialog
      className="clean-plan-modal"
      label="删前清单"
      title="删前清单 · 清理前确认"
      subtitle={`保留策略：${plan.policy_label} · 每组保留 1 份，其余移入安全回收站（可恢复，非直接删除）`}
      icon="trash"
      iconTone="danger"
      onClose={app.closeCleanupPlan}
      closeDisabled={busy}
      foot={
        <>
          <span className="modal-note clean-foot-note">
            {passed ? `将移入安全回收站 ${plan.remove_count} 个文件，不直接删除` : "预检未通过，无法执行（整批不删）"}
          </span>
          <button type="button" className="btn ghost" disabled={busy} onClick={app.closeCleanupPlan}>
            取消
          </button>
          <button type="button" className="btn ghost" disabled={busy || loading} onClick={() => void app.previewCleanup()}>
            <Icon name="refresh" size={14} className={loading ? "spin" : undefined} />
            重新预检
          </button>
          <button
            type="button"
            className="btn danger-solid clean-exec-btn"
            disabled={!passed || busy || loading || plan.remove_count === 0}
            onClick={() => void app.executeCleanup()}
          >
            <Icon name="trash" size={14} />
            {busy ? "正在移入安全回收站…" : executeLabel(plan)}
          </button>
        </>
      }
    >
      <div className="clean-summary">
        {planSummary(plan).map((t) => (
          <span key={t}>{t}</span>
        ))}
        <span className="dup-chip tnum">清单生成 {plan.elapsed_ms} ms</span>
        <span className={passed ? "clean-precheck-pill ok" : "clean-precheck-pill fail"}>
          {passed ? "空间与安全检查通过" : "预检未通过"}
        </span>
      </div>
      {error && <div className="modal-err">重新预检失败：{error}</div>}
      {pc && (
        <div className="clean-precheck">
          <div className="clean-precheck-head">
            <span className="clean-section-title">空间与安全检查</span>
            <span className="clean-precheck-line mono">{precheckLine(pc)}</span>
          </div>
          <Checks checks={pc.checks ?? []} />
        </div>
      )}
      <PlanGroups groups={plan.groups} />
      <div className="clean-safety">{SAFETY_NOTE}</div>
    </Dialog>
  );
}

function ResultForm({ result, restore, busy }: { result: CleanupResult; restore: RestoreResult | null; busy: boolean }) {
  const app = appStore.getState();
  const items = (result.items ?? NO_ITEMS) as PlanCopy[];
  const restoredOk = restore?.ok === true;
  return (
    <Dialog
      className="clean-plan-modal"
      label="清理结果"
      title={restoredOk ? "已恢复本批 · SHA-256 校验通过" : "已移入安全回收站"}
      subtitle={resultSubtitle(result)}
      icon="check"
      onClose={app.closeCleanupPlan}
      closeDisabled={busy}
      foot={
        <>
          <button type="button" className="btn ghost" disabled={busy} onClick={app.closeCleanupPlan}>
            完成
          </button>
          {!restore && (
            <button
              type="button"
              className="btn primary"
              disabled={busy}
              onClick={() => {
                if (result.batch_id) void app.restoreBatch(result.batch_id);
              }}
            >
              <Icon name="undo" size={14} />
              {busy ? "正在恢复…" : "恢复本批（校验 SHA-256）"}
            </button>
          )}
        </>
      }
    >
      <div className="clean-result-cards">
        <div className="clean-result-card">
          <div className="clean-card-label">已移入安全回收站</div>
          <div className="clean-card-value tnum">{result.moved ?? 0} 个文件</div>
          <div className="clean-card-sub tnum">
            释放 {formatBytes(result.freed_bytes ?? 0)} · 耗时 {result.elapsed_ms ?? 0} ms
          </div>
        </div>
        <div className="clean-result-card">
          <div className="clean-card-label">安全回收站批次目录</div>
          <div className="clean-card-value mono ellipsis" title={result.batch_id}>
            {result.batch_id}
          </div>
          <div className="clean-card-sub mono ellipsis" title={result.trash_dir}>
            {result.trash_dir}
          </div>
        </div>
      </div>
      <MovedItems items={items} restored={restoredOk} />
      {restore ? (
        <div className={restore.ok ? "clean-restore-box ok" : "clean-restore-box fail"}>
          <div className="clean-restore-title">{restoreTitle(restore)}</div>
          <div className="clean-restore-text">
            {restore.ok
              ? "文件已回到原路径并通过内容校验，索引 missing 已复位（重复组重新出现）。"
              : "按约定不覆盖已存在的同名文件，本批恢复已回滚。"}
          </div>
        </div>
      ) : (
        <div className="clean-safety">
          文件现在位于数据目录的安全回收站（不是直接删除）。可立即点「恢复本批」验证可恢复：逐个移回原路径并校验 SHA-256。
        </div>
      )}
    </Dialog>
  );
}

function FailureForm({ result, loading }: { result: CleanupResult; loading: boolean }) {
  const app = appStore.getState();
  return (
    <Dialog
      className="clean-plan-modal"
      label="清理未执行"
      title="清理未执行 · 整批未删除任何文件"
      subtitle={failureSubtitle(result)}
      icon="alert"
      iconTone="danger"
      onClose={app.closeCleanupPlan}
      foot={
        <>
          <button type="button" className="btn ghost" onClick={app.closeCleanupPlan}>
            关闭
          </button>
          <button type="button" className="btn primary" disabled={loading} onClick={() => void app.previewCleanup()}>
            <Icon name="refresh" size={14} />
            重新生成清单
          </button>
        </>
      }
    >
      <div className="clean-error-box">
        <div className="clean-error-title">{stageTitle(result.stage)}</div>
        <div className="clean-error-text">{result.error || "未知错误"}</div>
        {result.precheck && <Checks checks={result.precheck.checks ?? []} />}
      </div>
      <div className="clean-safety">
        安全约定：预检/清单/移动/索引任一环节失败，整批不删除任何文件（已移动的文件自动回滚到原路径）。
      </div>
    </Dialog>
  );
}

export function CleanupPlanDialog() {
  const { plan, planLoading, planError, busy, result, restore } = useApp(useShallow(selectPlan));
  if (!plan) return null;
  if (!result) return <PlanForm plan={plan} loading={planLoading} error={planError} busy={busy} />;
  if (result.ok) return <ResultForm result={result} restore={restore} busy={busy} />;
  return <FailureForm result={result} loading={planLoading} />;
}
