import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CleanupPlan, CleanupResult, PrecheckReport } from "../src/api/types";
import {
  executeLabel,
  failureSubtitle,
  planSummary,
  precheckLine,
  restoreTitle,
  resultSubtitle,
  ruleNo,
  shortHash,
  stageTitle,
} from "../src/dialogs/cleanupTexts";
import { createAppStore, type AppStore } from "../src/stores/appStore";
import { createPrefsStore } from "../src/stores/prefsStore";
import { installFakeApi, memoryStorage, removeFakeApi, settle } from "./fakeApi";

const precheck = (fields: Partial<PrecheckReport> = {}): PrecheckReport => ({
  ok: true,
  free_bytes: 10 * 1048576,
  needed_bytes: 2048,
  same_volume: true,
  trash_root: "/data/safe-trash",
  checks: [{ id: "space", label: "空间", detail: "够", ok: true }],
  ...fields,
});
const copy = (id: string, rel: string) => ({ asset_id: id, name: rel.split("/").pop()!, rel_path: rel, size: 1024 });
const plan: CleanupPlan = {
  library_id: 1,
  library_root: "/lib",
  policy: "keep_shortest",
  policy_label: "保留路径最短",
  policies: [],
  total_groups: 3,
  selected_groups: 2,
  keep_count: 2,
  remove_count: 3,
  freed_bytes: 3072,
  elapsed_ms: 4,
  groups: [
    { group_hash: "a".repeat(64), hash: "a".repeat(64), size: 1024, count: 3, wasted: 2048, kept: copy("1", "a.png"), remove: [copy("2", "x/a.png"), copy("3", "y/a.png")] },
    { group_hash: "b".repeat(64), hash: "b".repeat(64), size: 1024, count: 2, wasted: 1024, kept: copy("4", "b.png"), remove: [copy("5", "x/b.png")] },
  ],
  items: [{ asset_id: "2", hash: "a" }, { asset_id: "3", hash: "a" }, { asset_id: "5", hash: "b" }],
  kept: [],
  precheck: precheck(),
};

describe("plan figures", () => {
  it("summary, numbering, hash and the execute count", () => {
    expect(planSummary(plan)).toEqual(["重复组 2 / 3", "保留 2 份", "待移 3 个", "可释放 3.0 KB"]);
    expect([ruleNo(0), ruleNo(8), ruleNo(9), ruleNo(120)]).toEqual(["01", "09", "10", "121"]);
    expect(shortHash("0123456789abcdef")).toBe("0123456789…");
    expect(executeLabel(plan)).toBe("移入安全回收站（3 个）");
  });

  it.each([
    [true, "待移 2.0 KB · 目标卷剩余 10.0 MB · 同卷移动（rename） · 回收站 /data/safe-trash"],
    [false, "待移 2.0 KB · 目标卷剩余 10.0 MB · 跨卷复制（需额外空间） · 回收站 /data/safe-trash"],
  ])("precheck line, same volume %s", (same, line) => {
    expect(precheckLine(precheck({ same_volume: same }))).toBe(line);
  });
});

describe("outcome texts", () => {
  const failed = (stage: string, rolled_back: boolean): CleanupResult => ({ ok: false, stage, rolled_back, moved: 0 });
  it.each([
    ["precheck", false, "删前预检未通过 · 未移动任何文件", "删前预检未通过"],
    ["move", true, "文件移动失败（已回滚） · 已移动文件全部回滚", "文件移动失败（已回滚）"],
    ["trash_dir", false, "trash_dir · 未移动任何文件", "执行失败"],
    ["error", false, "执行异常 · 未移动任何文件", "执行异常"],
  ])("stage %s", (stage, rolled, subtitle, title) => {
    expect(failureSubtitle(failed(stage, rolled))).toBe(subtitle);
    expect(stageTitle(stage)).toBe(title);
  });

  it("result and restore lines count absent figures as 0", () => {
    expect(resultSubtitle({ ok: true, batch_id: "b1", moved: 2 })).toBe("批次 b1 · 移入 2 个 · 释放 0 B · 未直接删除，可一键恢复");
    expect(restoreTitle({ ok: true, restored: 2, verified: 2 })).toBe("已从安全回收站恢复 2 个文件 · SHA-256 校验 2/2 通过");
    expect(restoreTitle({ ok: false })).toBe("恢复未完成：未知错误");
  });
});

describe("each cleanup stage answers in the store the dialog draws", () => {
  let fake: ReturnType<typeof installFakeApi>;
  let store: AppStore;
  const s = () => store.getState();
  beforeEach(async () => {
    fake = installFakeApi();
    store = createAppStore(createPrefsStore(memoryStorage()));
    await s().boot();
    fake.handlers.find_duplicates = () => ({ group_count: 0, groups: [] });
    fake.handlers.list_cleanup_batches = () => ({ batches: [], trash_root: "/t" });
  });
  afterEach(() => removeFakeApi());

  it("a refused plan is kept as the plan error and cleared by the next request", async () => {
    fake.handlers.plan_duplicate_cleanup = () => {
      throw "数据库忙";
    };
    await s().previewCleanup();
    expect(s().cleanupPlanError).toBe("数据库忙");
    fake.handlers.plan_duplicate_cleanup = () => plan;
    await s().previewCleanup();
    expect([s().cleanupPlanError, s().cleanupPlan?.remove_count]).toEqual([null, 3]);
  });

  it("execute sends the plan's items; a refused restore of that batch shows in the result", async () => {
    fake.handlers.plan_duplicate_cleanup = () => plan;
    fake.handlers.execute_duplicate_cleanup = () => ({ ok: true, batch_id: "b1", moved: 3, freed_bytes: 3072 });
    await s().previewCleanup();
    await s().executeCleanup();
    expect(fake.callsOf("execute_duplicate_cleanup")[0].args.removeIds).toEqual(["2", "3", "5"]);
    fake.handlers.restore_cleanup_batch = () => {
      throw "目标已存在";
    };
    await s().restoreBatch("b1");
    expect(s().cleanupRestore).toEqual({ ok: false, error: "目标已存在" });
    expect(s().cleanupBusy).toBe(false);
    expect(s().cleanupPlan).not.toBeNull();
  });

  it("a restore of the shown batch cannot be sent twice", async () => {
    fake.handlers.plan_duplicate_cleanup = () => plan;
    fake.handlers.execute_duplicate_cleanup = () => ({ ok: true, batch_id: "b1", moved: 3 });
    await s().previewCleanup();
    await s().executeCleanup();
    fake.handlers.restore_cleanup_batch = () => ({ ok: true, restored: 3, verified: 3 });
    void s().restoreBatch("b1");
    void s().restoreBatch("b1");
    await settle();
    await settle();
    expect(fake.callsOf("restore_cleanup_batch")).toHaveLength(1);
    expect(s().cleanupRestore?.ok).toBe(true);
  });
});
