// The duplicates and cleanup dialogs' derived texts and figures, apart from the drawing so they can be
// checked on plain records.
import type { CleanupPlan, CleanupResult, KeepPolicy, PrecheckReport } from "../api/types";
import { formatBytes } from "../lib/format";

export const keepPolicyChoices: { policy: KeepPolicy; label: string }[] = [
  { policy: "keep_shortest", label: "保留路径最短" },
  { policy: "keep_oldest", label: "保留最早修改" },
  { policy: "keep_newest", label: "保留最新修改" },
];

export const cleanupStageLabels: Record<string, string> = {
  precheck: "删前预检未通过",
  manifest: "清理清单写入失败",
  move: "文件移动失败（已回滚）",
  index: "索引更新失败（已回滚）",
  recheck: "清理清单已过期",
  error: "执行异常",
};

/** A group's number from its position: at least two digits. */
export const ruleNo = (index: number) => String(index + 1).padStart(2, "0");
export const shortHash = (hash: string) => `${hash.slice(0, 10)}…`;
const num = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function planSummary(plan: CleanupPlan): string[] {
  return [
    `重复组 ${plan.selected_groups} / ${plan.total_groups}`,
    `保留 ${plan.keep_count} 份`,
    `待移 ${plan.remove_count} 个`,
    `可释放 ${formatBytes(num(plan.freed_bytes))}`,
  ];
}

export function precheckLine(p: PrecheckReport): string {
  const volume = p.same_volume ? "同卷移动（rename）" : "跨卷复制（需额外空间）";
  return `待移 ${formatBytes(num(p.needed_bytes))} · 目标卷剩余 ${formatBytes(num(p.free_bytes))} · ${volume} · 回收站 ${p.trash_root}`;
}

export const executeLabel = (plan: CleanupPlan) => `移入安全回收站（${plan.remove_count} 个）`;
export const groupRemoveLine = (removeCount: number) => `保留 1 份 · 待移 ${removeCount} 个`;

export function stageLabel(stage: string | undefined): string {
  const s = stage ?? "";
  return cleanupStageLabels[s] ?? s;
}
/** The error box's title: a stage without a label is "执行失败". */
export const stageTitle = (stage: string | undefined) => cleanupStageLabels[stage ?? ""] ?? "执行失败";

export function failureSubtitle(r: CleanupResult): string {
  return `${stageLabel(r.stage)}${r.rolled_back ? " · 已移动文件全部回滚" : " · 未移动任何文件"}`;
}

export function resultSubtitle(r: CleanupResult): string {
  return `批次 ${r.batch_id ?? ""} · 移入 ${num(r.moved)} 个 · 释放 ${formatBytes(num(r.freed_bytes))} · 未直接删除，可一键恢复`;
}

export function restoreTitle(r: { ok: boolean; restored?: number; verified?: number; error?: string }): string {
  if (!r.ok) return `恢复未完成：${r.error || "未知错误"}`;
  const restored = num(r.restored);
  return `已从安全回收站恢复 ${restored} 个文件 · SHA-256 校验 ${num(r.verified)}/${restored} 通过`;
}
