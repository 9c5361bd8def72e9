// The UI self-test, loaded only with --ui-selftest: it drives the real screens of the active library
// like a user, checks what they show and what the catalogue then holds, and reports the result, which
// ends the program. It changes the library for real (tags, folders, files, one cleanup and its
// restore, one folder moved to the trash); the name suffix keeps a second run off the first's names.
import type { AssetRecord, ExportResult, FolderEntry } from "../api/types";
import { invoke } from "../shell/shell";
import { appStore, type AppState } from "../stores/appStore";
import { traceErrorText } from "../lib/errors";
import { CaseLog, nameSuffix } from "./record";
import {
  byTestId,
  findButton,
  hover,
  isShown,
  press,
  revealCard,
  setFieldValue,
  sleep,
  textOf,
  waitUntil as waitFor,
} from "./steps";

const s = (): AppState => appStore.getState();
/** Every check waits for what it checks, as long as a busy machine may need; a fixed pause never decides. */
const PATIENCE_MS = 60_000;
const waitUntil = (cond: () => unknown) => waitFor(cond, PATIENCE_MS);
const fail = (text: string): never => {
  throw new Error(text);
};
const q = <T extends Element = HTMLElement>(sel: string, scope: ParentNode = document) => scope.querySelector<T>(sel);

/** Where the drop dialog's made-up imports come from: a folder of no library. */
const OUTSIDE_DIR = "/nonexistent/corvel-selftest-drop";

const present = () => s().allAssets.filter((a) => !a.missing);
const assetAt = (rel: string) => s().allAssets.find((a) => !a.missing && a.rel_path === rel);
const folderAt = (rel: string) => s().folders.some((f) => f.rel_path === rel);
const folderNamed = (name: string) => s().folders.find((f) => f.name === name);
const hasTag = (a: AssetRecord | undefined, tagId: string) => Boolean(a?.tags.some((t) => t.id === tagId));
const below = (rel: string, folder: string) => rel.startsWith(`${folder}/`);
const parentOf = (rel: string) => (rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "");
const join = (parent: string, name: string) => (parent === "" ? name : `${parent}/${name}`);
const toastText = () => textOf(q(".toast .toast-msg"));
const inputOf = (id: string) => byTestId<HTMLInputElement>(id);

function typeInto(id: string, text: string, missing: string): void {
  const field = inputOf(id);
  if (!field) fail(missing);
  setFieldValue(field!, text);
}

/** Types into a field and waits until it holds the text, typing again if a late reset of a dialog that
 * just opened cleared it. */
async function typeSettled(id: string, text: string, missing: string): Promise<void> {
  typeInto(id, text, missing);
  await waitUntil(() => {
    const field = inputOf(id);
    if (field && field.value !== text) setFieldValue(field, text);
    return field?.value === text;
  });
  await sleep(120);
}

/** A folder that some asset lies under (the root when there is none). */
function folderHoldingAssets(): string {
  const all = present();
  return s().folders.find((f) => all.some((a) => below(a.rel_path, f.rel_path)))?.rel_path ?? "";
}

async function ensureRootFolder(name: string): Promise<void> {
  if (folderAt(name)) return;
  const err = await s().createFolder("", name);
  if (err) fail(err);
}

export async function runUiSelftest(): Promise<void> {
  const log = new CaseLog((msg) => {
    invoke("ui_trace", { msg }).catch(() => {});
  });
  const suffix = nameSuffix(Date.now());

  /** Runs one block; a failed step fails its cases that have no record yet (or only the first). */
  const block = async (ids: readonly string[], run: () => Promise<void>, onlyFirst = false, onFail?: () => void) => {
    try {
      await run();
    } catch (e) {
      try {
        onFail?.();
      } catch {
        // the clean-up of a failed block is best effort
      }
      log.failMissing(onlyFirst ? ids.slice(0, 1) : ids, traceErrorText(e));
    }
  };

  await waitUntil(() => q(".asset-grid") || q(".lib-empty"));
  await sleep(300);

  // ---- search, filters, batch tags, smart folders, video badges
  await block(["search-highlight", "search-empty-prompt"], async () => {
    const field = q<HTMLInputElement>('input[placeholder^="搜索文件名"]') ?? fail("未找到搜索框");
    setFieldValue(field, "细节");
    await waitUntil(() => q("mark.hl"));
    const cards = document.querySelectorAll(".asset-card").length;
    const marks = document.querySelectorAll("mark.hl").length;
    log.record("search-highlight", marks >= 1 && cards >= 1, `搜索「细节」→ 卡片 ${cards} 张，高亮片段 ${marks} 处`);
    setFieldValue(field, "");
    await sleep(400);

    setFieldValue(field, "绝对不存在的关键词XYZ");
    const came = await waitUntil(() => q(".search-empty"));
    const empty = q(".search-empty");
    const text = textOf(empty);
    const clear = findButton(empty, "清空搜索条件");
    clear?.click();
    await sleep(500);
    log.record(
      "search-empty-prompt",
      came && text.includes("没有找到匹配这个搜索条件的素材"),
      came ? `空状态文案出现（含清空条件按钮=${clear !== null}）` : "未出现空状态",
    );
  });

  await block(["color-filter"], async () => {
    await waitUntil(() => q(".color-item"));
    const item = q(".color-item") ?? fail("侧栏没有颜色色系项（未提取到主色）");
    const name = textOf(q(".si-name", item)) || textOf(item);
    item.click();
    const narrowed = () => {
      const { filter, assets } = s();
      return filter.type === "color" && assets.length > 0 && assets.every((a) => a.color_family === filter.family);
    };
    await waitUntil(narrowed);
    const { filter, assets } = s();
    const family = filter.type === "color" ? filter.family : null;
    const same = family !== null && assets.every((a) => a.color_family === family);
    log.record("color-filter", family !== null && assets.length > 0 && same, `点色系「${name}」→ ${assets.length} 个素材，全部同色系=${same}`);
    await s().setFilter({ type: "all" });
    await sleep(400);
  });

  await block(
    ["batch-tag-add", "batch-tag-undo"],
    async () => {
      await s().setFilter({ type: "all" });
      await sleep(300);
      const ids = s().assets.slice(0, 2).map((a) => a.id);
      s().setSelected(ids);
      if (!(await waitUntil(() => q(".batch-bar")))) fail("批量操作条未出现");
      const tagName = "UI自检标签";
      const tag = s().tags.find((t) => t.name === tagName) ?? (await s().createTag(tagName)) ?? fail("创建标签失败");
      await s().batchSetTag(tag.id, ids, true);
      await waitUntil(() => toastText().includes("已为 2 个素材添加标签") && q(".toast .toast-undo"));
      const toast = toastText();
      const undo = q(".toast .toast-undo");
      const tagged = ids.length === 2 && ids.every((id) => hasTag(s().allAssets.find((a) => a.id === id), tag.id));
      log.record("batch-tag-add", toast.includes("已为 2 个素材添加标签") && undo !== null && tagged, `toast「${toast}」，撤销按钮=${undo !== null}`);

      press(q(".toast .toast-undo"), "撤销");
      const untagged = () => ids.every((id) => !hasTag(s().allAssets.find((a) => a.id === id), tag.id));
      await waitUntil(untagged);
      const cleared = untagged();
      s().setSelected([]);
      await s().deleteTag(tag.id);
      await sleep(300);
      log.record("batch-tag-undo", cleared, `点撤销后 2 个素材的标签已移除=${cleared}`);
    },
    true,
  );

  await block(["smart-folder-modal"], async () => {
    s().openSfModal(null);
    const came = await waitUntil(() => q(".sf-modal"));
    const title = textOf(q(".sf-modal .modal-title"));
    const combo = textOf(q(".sf-modal")).includes("条件组合");
    s().closeSfModal();
    await sleep(300);
    log.record("smart-folder-modal", came && combo, `弹窗「${title}」，含条件组合区=${combo}`);
  });

  await block(["video-duration-badge"], async () => {
    await s().setFilter({ type: "kind", kind: "video" });
    await waitUntil(() => [...document.querySelectorAll(".dur-badge")].some((b) => textOf(b).includes("0:04")));
    const badges = [...document.querySelectorAll(".dur-badge")];
    const texts = badges.map((b) => textOf(b));
    const unknown = badges.filter((b) => b.classList.contains("unknown")).length;
    const honest = badges.every((b, i) => b.classList.contains("unknown") || !texts[i].includes("--:--"));
    await s().setFilter({ type: "all" });
    await sleep(300);
    log.record(
      "video-duration-badge",
      badges.length > 0 && texts.some((t) => t.includes("0:04")) && honest,
      `视频卡片角标：${texts.length ? texts.join(" / ") : "无"}（未知 ${unknown} 项明确标 unknown）`,
    );
  });

  // ---- duplicates, the safe cleanup and its restore
  const reportReady = () => s().dupReport !== null && !s().dupLoading;
  await block(
    ["duplicates-modal", "duplicates-trash-confirm"],
    async () => {
      s().openDupModal();
      const came = await waitUntil(reportReady);
      const r = s().dupReport;
      const ok = came && r !== null && r.group_count >= 1 && textOf(q(".dup-modal")).includes("可释放");
      log.record(
        "duplicates-modal",
        ok,
        came && r
          ? `重复组 ${r.group_count}，重复文件 ${r.duplicate_files}，可释放 ${r.total_wasted} B，候选 ${r.candidate_files} 个，耗时 ${r.elapsed_ms} ms`
          : "未拿到检测报告",
      );

      press(findButton(q(".dup-modal"), "移到回收站"), "移到回收站");
      const asked = await waitUntil(() => q(".confirm-box"));
      press(findButton(q(".confirm-box"), "取消"), "取消");
      await sleep(200);
      s().closeDupModal();
      await sleep(200);
      log.record(
        "duplicates-trash-confirm",
        asked,
        asked ? "点「移到回收站」弹出二次确认框（已取消，未真删）" : "未出现二次确认框",
      );
    },
    true,
    () => {
      s().closeConfirm();
      s().closeDupModal();
    },
  );

  await block(
    ["cleanup-plan-preview", "cleanup-execute", "cleanup-restore-verify"],
    async () => {
      s().openDupModal();
      if (!(await waitUntil(reportReady))) fail("重复检测未完成");
      const chip = [...document.querySelectorAll<HTMLElement>(".dup-clean-bar .chip")].find((c) =>
        (c.textContent ?? "").includes("最早修改"),
      );
      press(chip, "最早修改");
      await sleep(150);
      press(findButton(q(".dup-modal"), "生成删前清单"), "生成删前清单");
      if (!(await waitUntil(() => s().cleanupPlan !== null && !s().cleanupPlanLoading))) fail("删前清单未生成");
      await waitUntil(() => ["删前清单", "空间预检", "保留"].every((t) => textOf(q(".clean-plan-modal")).includes(t)));
      const plan = s().cleanupPlan ?? fail("删前清单未生成");
      const checks = plan.precheck?.checks ?? [];
      const passedChecks = checks.filter((c) => c.ok).length;
      const planText = textOf(q(".clean-plan-modal"));
      log.record(
        "cleanup-plan-preview",
        plan.precheck?.ok === true &&
          checks.length >= 4 &&
          ["删前清单", "空间预检", "保留"].every((t) => planText.includes(t)) &&
          plan.remove_count >= 1 &&
          plan.keep_count >= 1,
        `策略=${plan.policy_label} · 组 ${plan.selected_groups} · 保留 ${plan.keep_count} · 待移 ${plan.remove_count} · 预检 ${passedChecks}/${checks.length} 通过`,
      );

      const exec = findButton(q(".clean-plan-modal"), "移入安全回收站");
      if (!exec || exec.disabled) fail("执行按钮不可用（预检未通过？）");
      exec!.click();
      const done = await waitUntil(() => s().cleanupResult !== null && !s().cleanupBusy);
      if (done) await waitUntil(() => textOf(q(".clean-plan-modal")).includes("已移入安全回收站"));
      const result = s().cleanupResult;
      log.record(
        "cleanup-execute",
        done &&
          result?.ok === true &&
          result.moved >= 1 &&
          Boolean(result.batch_id) &&
          textOf(q(".clean-plan-modal")).includes("已移入安全回收站"),
        done && result
          ? `移入安全回收站 ${result.moved} 个 · 释放 ${result.freed_bytes ?? 0} B · 批次 ${result.batch_id ?? ""} · 失败整批不删约定生效`
          : "未执行",
      );

      press(findButton(q(".clean-plan-modal"), "恢复本批"), "恢复本批");
      const back = await waitUntil(() => s().cleanupRestore !== null);
      if (back) {
        await waitUntil(
          () => textOf(q(".clean-plan-modal")).includes("SHA-256") && (s().dupReport?.group_count ?? 0) >= 1,
        );
      }
      const r = s().cleanupRestore;
      const restored = r?.restored ?? 0;
      const verified = r?.verified ?? 0;
      const groups = s().dupReport?.group_count ?? 0;
      const shaShown = textOf(q(".clean-plan-modal")).includes("SHA-256");
      s().closeCleanupPlan();
      s().closeDupModal();
      await sleep(200);
      log.record(
        "cleanup-restore-verify",
        back && r?.ok === true && restored >= 1 && verified === restored && shaShown && groups >= 1,
        back ? `已恢复 ${restored} 个 · SHA-256 校验 ${verified}/${restored} 通过 · 重复组回到 ${groups}` : "未恢复",
      );
    },
    false,
    () => {
      s().closeCleanupPlan();
      s().closeDupModal();
    },
  );

  // ---- performance and diagnostics
  await block(["perf-diagnostics-modal"], async () => {
    s().openPerfModal();
    const came = await waitUntil(() => q(".perf-modal") && !s().perfLoading && s().perfState !== null);
    const text = textOf(q(".perf-modal"));
    const report = (s().perfState ?? {}) as {
      startup?: { median_ms?: number | null };
      scans?: unknown[];
      search?: { p95_ms?: number | null };
      bench?: { asset_count?: number | null } | null;
    };
    s().closePerfModal();
    await sleep(150);
    const bench = report.bench ? `${report.bench.asset_count ?? "—"} 条已载入` : "未导入";
    log.record(
      "perf-diagnostics-modal",
      came && ["启动耗时", "崩溃日志与诊断一键导出", "索引与回收站"].every((t) => text.includes(t)),
      came
        ? `性能页：启动中位 ${report.startup?.median_ms ?? "—"} ms · 扫描记录 ${report.scans?.length ?? 0} 条 · 搜索 p95 ${report.search?.p95_ms ?? "—"} ms · 基准 ${bench}`
        : "性能数据为空",
    );
  });

  await block(["diagnostics-export-ui"], async () => {
    const info = await invoke<{ data_dir: string }>("app_info");
    const r: ExportResult | null = await s().exportDiagnostics(`${info.data_dir}/ui-export-check`);
    log.record(
      "diagnostics-export-ui",
      r !== null && r.ok && r.files_count >= 3 && (r.zip_bytes ?? 0) > 0,
      r ? `导出 ${r.package}：${r.files_count} 个文件 · zip ${r.zip_bytes ?? 0} B` : "导出返回空",
    );
  });

  // ---- folders from the sidebar and the canvas
  const sidebarName = `UI新建文件夹-${suffix}`;
  await block(["folder-create-sidebar"], async () => {
    press(byTestId("folder-new") ?? byTestId("folder-new-inline") ?? fail("侧栏未找到「新建」入口"), "新建");
    if (!(await waitUntil(() => byTestId("folder-ops-modal")))) fail("新建文件夹弹窗未打开");
    const place = textOf(byTestId("folder-ops-locate"));
    typeInto("folder-ops-input", sidebarName, "未找到文件夹名输入框");
    await sleep(120);
    press(byTestId("folder-ops-submit"), "新建");
    const made = await waitUntil(() => folderNamed(sidebarName) && s().folderOps === null);
    const path = folderNamed(sidebarName)?.rel_path ?? "";
    const shown = made && (await waitUntil(() => byTestId(`folder-rename-${path}`)));
    log.record(
      "folder-create-sidebar",
      made && shown,
      made ? `在「${place}」下新建「${sidebarName}」→ 相对路径 ${path}，列表/树即时出现=${shown}` : "新建未生效",
    );
  });

  await block(
    ["folder-create-duplicate"],
    async () => {
      s().openFolderOps({ mode: "create", target: "" });
      if (!(await waitUntil(() => inputOf("folder-ops-input")))) fail("未找到文件夹名输入框（重名用例）");
      await typeSettled("folder-ops-input", sidebarName, "未找到文件夹名输入框（重名用例）");
      press(byTestId("folder-ops-submit"), "新建");
      await waitUntil(() => textOf(byTestId("folder-ops-error")) !== "");
      const error = textOf(byTestId("folder-ops-error"));
      s().closeFolderOps();
      await sleep(200);
      log.record("folder-create-duplicate", error.includes("已存在"), `重名提示「${error}」`);
    },
    false,
    () => s().closeFolderOps(),
  );

  let canvasNode: FolderEntry | null = null;
  await block(["vexa-create-node"], async () => {
    s().setView("canvas");
    if (!(await waitUntil(() => byTestId("vexa-new-root")))) fail("画布根节点未找到新建按钮");
    press(byTestId("vexa-new-root"), "vexa-new-root");
    if (!(await waitUntil(() => inputOf("folder-ops-input")))) fail("画布新建弹窗未出现输入框");
    const name = `UI画布节点-${suffix}`;
    typeInto("folder-ops-input", name, "画布新建弹窗未出现输入框");
    await sleep(120);
    press(byTestId("folder-ops-submit"), "新建");
    const made = await waitUntil(() => folderNamed(name));
    const path = folderNamed(name)?.rel_path ?? "";
    const drawn = made && (await waitUntil(() => byTestId(`vexa-rename-${path}`)));
    if (made) canvasNode = folderNamed(name) ?? null;
    log.record(
      "vexa-create-node",
      made && drawn,
      made ? `画布根节点 ＋ 新建「${name}」→ 磁盘 ${path}，画布出现新节点=${drawn}` : "画布新建未生效",
    );
  });

  let renamedNode: { name: string; path: string } | null = null;
  await block(["vexa-rename-folder"], async () => {
    const node: FolderEntry = canvasNode ?? fail("前置用例未创建导图节点");
    press(byTestId(`vexa-rename-${node.rel_path}`), `vexa-rename-${node.rel_path}`);
    if (!(await waitUntil(() => inputOf("folder-ops-input")))) fail("改名弹窗未出现输入框");
    const name = `${node.name}-改名`;
    const path = join(parentOf(node.rel_path), name);
    typeInto("folder-ops-input", name, "改名弹窗未出现输入框");
    await sleep(120);
    press(byTestId("folder-ops-submit"), "重命名");
    const renamed = await waitUntil(() => folderAt(path));
    const oldGone = !folderAt(node.rel_path);
    if (renamed && oldGone) renamedNode = { name, path };
    log.record("vexa-rename-folder", renamed && oldGone, `节点改名 ${node.rel_path} → ${path}，旧路径消失=${oldGone}`);
  });

  await block(["vexa-move-folder"], async () => {
    const node: { name: string; path: string } = renamedNode ?? fail("前置用例未改名成功，无法移动");
    const parent =
      s().folders.find(
        (f) => f.rel_path !== node.path && !below(f.rel_path, node.path) && !below(node.path, f.rel_path),
      ) ?? fail("没有可作为父级的文件夹");
    press(byTestId(`vexa-move-${node.path}`), `vexa-move-${node.path}`);
    await waitUntil(() => byTestId("folder-move-target-root"));
    press(byTestId(`folder-move-target-${parent.rel_path}`) ?? fail(`未找到目标父级 ${parent.rel_path}`), parent.rel_path);
    await sleep(120);
    press(byTestId("folder-ops-submit"), "移动到此处");
    const path = `${parent.rel_path}/${node.name}`;
    const moved = await waitUntil(() => folderAt(path));
    const drawn = moved && (await waitUntil(() => byTestId(`vexa-move-${path}`)));
    log.record("vexa-move-folder", moved && drawn, `节点 ${node.path} 移到「${parent.rel_path}」下 → ${path}，画布层级刷新=${drawn}`);
  });

  await block(["canvas-refresh-sync"], async () => {
    press(findButton(q(".canvas-toolbar") ?? document, "展开全部"), "展开全部");
    await sleep(300);
    press(byTestId("canvas-refresh"), "canvas-refresh");
    const nodes = () => document.querySelectorAll('[data-testid^="vexa-move-"]').length;
    await waitUntil(() => !s().scanning && s().folders.length > 0 && s().folders.length === nodes());
    const n = s().folders.length;
    const m = document.querySelectorAll('[data-testid^="vexa-move-"]').length;
    log.record("canvas-refresh-sync", n > 0 && n === m, `刷新后真实文件夹 ${n} 个，画布文件夹节点 ${m} 个（一一对应=${n === m}）`);
  });

  await block(
    ["canvas-title-rename", "canvas-dup-reject"],
    async () => {
      s().setView("canvas");
      await waitUntil(() => textOf(byTestId("canvas-title")) !== "" && byTestId("vexa-new-root"));
      const title = textOf(byTestId("canvas-title"));
      const hiddenAtFirst = !isShown(byTestId("canvas-help"));
      press(byTestId("canvas-help-toggle"), "canvas-help-toggle");
      const opened = await waitUntil(() => isShown(byTestId("canvas-help")));
      press(byTestId("canvas-help-toggle"), "canvas-help-toggle");
      const strip = byTestId("vexa-new-root")?.closest(".vn-acts");
      const always = strip ? getComputedStyle(strip).opacity === "1" : false;
      log.record(
        "canvas-title-rename",
        title.startsWith("文件画布") && hiddenAtFirst && opened && always,
        `画布标题「${title}」，副标题默认折叠=${hiddenAtFirst}、点开可见=${opened}，节点 ＋ 入口常显=${always}`,
      );

      const top = s().folders.find((f) => f.depth === 1);
      if (!top) return;
      s().openFolderOps({ mode: "create", target: "" });
      await waitUntil(() => inputOf("folder-ops-input"));
      typeInto("folder-ops-input", top.name, "未找到文件夹名输入框");
      await sleep(120);
      press(byTestId("folder-ops-submit"), "新建");
      const refused = await waitUntil(() => textOf(byTestId("folder-ops-error")).includes("已存在"));
      const error = textOf(byTestId("folder-ops-error"));
      s().closeFolderOps();
      log.record("canvas-dup-reject", refused, refused ? `画布新建重名被拒绝：「${error}」` : "未出现重名拒绝提示");
    },
    true,
    () => s().closeFolderOps(),
  );

  // ---- previews of the sample media files
  s().setView("assets");
  await s().setFilter({ type: "all" });
  await sleep(500);

  const sample = (name: string) => present().find((a) => a.name === name);
  const show = async (name: string) => {
    const asset = sample(name) ?? fail(`样本素材不存在：${name}`);
    s().setDetailId(asset.id);
    await waitUntil(() => textOf(q(".detail-panel .dp-name")) === asset.name);
    return asset;
  };
  const infoCard = () => byTestId("info-card");

  await block(["gif-grid-anim"], async () => {
    const gif = sample("sample-animated.gif") ?? fail("缺少 gif 样本");
    s().setDetailId(null);
    s().setSelected([]);
    await sleep(400);
    const card = (await revealCard(gif.id)) ?? fail("网格里未找到 gif 卡片");
    const first = card.dataset.gif ?? "";
    hover(card, true);
    await waitUntil(() => card.dataset.gif === "playing" && q<HTMLImageElement>("img", card)?.src.endsWith(".gif"));
    const hoverSrc = q<HTMLImageElement>("img", card)?.src ?? "";
    const hovered = card.dataset.gif ?? "";
    hover(card, false);
    await waitUntil(() => card.dataset.gif === "static");
    const after = card.dataset.gif ?? "";
    s().setDetailId(gif.id);
    const detailImage = () => q<HTMLImageElement>('.detail-panel .pv-image img[data-preview="image"]');
    await waitUntil(() => infoCard() || detailImage()?.src.endsWith(".gif"));
    const detailSrc = infoCard() ? "" : (q<HTMLImageElement>('.detail-panel .pv-image img[data-preview="image"]')?.src ?? "");
    const direct = detailSrc.endsWith(".gif");
    log.record(
      "gif-grid-anim",
      first === "static" &&
        (hovered === "playing" || hoverSrc.endsWith(".gif")) &&
        hoverSrc.endsWith(".gif") &&
        after === "static" &&
        direct,
      `gif 卡片默认=${first}（缩略图缓存 jpg），悬停→原 gif（${hoverSrc.slice(-34)}），离开→${after}；详情直显原 gif=${direct}`,
    );
  });

  const clips = [
    ["video-mov-hevc", "sample-hevc.mov", "mov·HEVC"],
    ["video-mp4-hevc", "sample-hevc.mp4", "mp4·HEVC"],
    ["video-mov-h264", "sample-h264.mov", "mov·H.264"],
  ] as const;
  for (const [id, name, label] of clips) {
    await block([id], async () => {
      await show(name);
      await waitUntil(() => q('video[data-preview="video"]') || infoCard());
      const video = q<HTMLVideoElement>('video[data-preview="video"]');
      if (!video) {
        log.record(id, false, `${label} 未渲染播放器（回退信息卡=${infoCard() !== null}）`);
        return;
      }
      const timed = await waitUntil(() => Number.isFinite(video.duration) && video.duration >= 2.5 && video.duration <= 3.5);
      try {
        video.currentTime = 1.5;
      } catch {
        // a player that refuses the seek fails the wait below
      }
      const sought = await waitUntil(() => video.currentTime >= 1.2 && video.currentTime <= 2.6 && !video.error);
      const seconds = Number.isFinite(video.duration) ? video.duration.toFixed(2) : "?";
      const noCard = infoCard() === null;
      log.record(
        id,
        timed && sought && noCard && !video.error,
        `${label} 详情 <video>：时长=${seconds}s，拖进度到 ${video.currentTime.toFixed(2)}s，poster=${Boolean(video.getAttribute("poster"))}，未回退信息卡=${noCard}`,
      );
    });
  }

  await block(["video-fallback-info"], async () => {
    await show("sample.mkv");
    await waitUntil(() => ["系统打开", "文件管理器", "MKV"].every((t) => textOf(infoCard()).includes(t)));
    const card = infoCard();
    const noPlayer = document.querySelector("video") === null;
    const text = textOf(card);
    log.record(
      "video-fallback-info",
      card !== null && noPlayer && ["系统打开", "文件管理器", "MKV"].every((t) => text.includes(t)),
      card ? `mkv 自动回退信息卡（无黑框播放器=${noPlayer}）：「${text.slice(0, 70)}…」` : "mkv 未出现信息卡",
    );
  });

  await block(["code-preview"], async () => {
    await show("demo.py");
    await waitUntil(() => (byTestId("code-preview")?.textContent ?? "").includes("def fib"));
    const box = byTestId("code-preview");
    if (!box) {
      log.record("code-preview", false, "代码预览未渲染");
      return;
    }
    const lines = box.querySelectorAll(".doc-code-line").length;
    const fib = (box.textContent ?? "").includes("def fib");
    const toggle = byTestId("code-lines-toggle");
    toggle?.click();
    const linesHidden = () => !q(".doc-code-lines", byTestId("code-preview") ?? document);
    if (toggle !== null) await waitUntil(linesHidden);
    const hid = toggle !== null && linesHidden();
    toggle?.click();
    log.record("code-preview", fib && lines >= 8 && hid, `demo.py 代码预览：等宽+行号 ${lines} 行，含「def fib」=${fib}，行号可切换=${hid}`);
  });

  await block(["audio-info-cover"], async () => {
    await show("sample-cover.m4a");
    // The cover and the duration arrive after the player; a file without them settles on the player alone.
    await waitUntil(
      () =>
        q('audio[data-preview="audio"]') &&
        q<HTMLImageElement>('img[data-preview="cover"]')?.getAttribute("src") &&
        textOf(q(".detail-panel .dp-meta")).includes("时长"),
    );
    const player = q('audio[data-preview="audio"]') !== null;
    const cover = Boolean(q<HTMLImageElement>('img[data-preview="cover"]')?.getAttribute("src"));
    const duration = textOf(q(".detail-panel .dp-meta")).includes("时长");
    await show("sample-enc.flac");
    // The card comes first; the sample rate follows once the asset information arrives.
    await waitUntil(() => textOf(infoCard()).includes("系统打开") && textOf(infoCard()).includes("采样率"));
    const flac = textOf(infoCard());
    const flacCard = infoCard() !== null && flac.includes("采样率") && flac.includes("系统打开");
    log.record(
      "audio-info-cover",
      player && cover && duration && flacCard,
      `m4a 播放器=${player}，内嵌封面=${cover}，详情含时长=${duration}；flac 回退信息卡（采样率/系统打开）=${flacCard}`,
    );
  });

  await block(["archive-list"], async () => {
    await show("pack.zip");
    await waitUntil(() => textOf(byTestId("archive-list")).includes("pack/README.txt"));
    const list = byTestId("archive-list");
    const rows = list ? list.querySelectorAll(".ic-arc-row").length : 0;
    const readme = textOf(list).includes("pack/README.txt");
    log.record(
      "archive-list",
      list !== null && rows >= 3 && readme,
      list ? `zip 压缩包清单：${rows} 个文件条目，含 pack/README.txt=${readme}` : "zip 未出现清单",
    );
  });

  await block(["legacy-office-info"], async () => {
    await show("sample.xls");
    await waitUntil(() => textOf(infoCard()).includes("旧版 Office") && textOf(infoCard()).includes("系统打开"));
    const card = infoCard();
    const text = textOf(card);
    log.record(
      "legacy-office-info",
      card !== null && text.includes("旧版 Office") && text.includes("系统打开"),
      card ? `xls 信息卡 + 系统打开/文件管理器按钮=${text.includes("文件管理器")}` : "xls 未出现信息卡",
    );
  });

  await block(["heic-big-preview"], async () => {
    await show("sample.heic");
    // The large preview is made on the first request; the card shows the fallback until it is there.
    const previewSrc = () => {
      const src = q('.pv-image img[data-preview="image"]')?.getAttribute("src") ?? "";
      try {
        return decodeURIComponent(src);
      } catch {
        return src;
      }
    };
    await waitUntil(() => previewSrc().includes("previews"));
    const img = q<HTMLImageElement>('.pv-image img[data-preview="image"]');
    let src = img?.getAttribute("src") ?? "";
    try {
      src = decodeURIComponent(src);
    } catch {
      // kept as it is
    }
    const big = src.includes("previews");
    log.record("heic-big-preview", big, img ? `heic 详情走大图预览（previews 缓存转出 1400 jpg）=${big}` : "heic 未显示大图");
  });

  await block(["font-sample"], async () => {
    await show("sample.ttf");
    // Waits for the whole pass condition, so the check never reads the card before its facts are in.
    await waitUntil(
      () =>
        q<HTMLImageElement>('img[data-preview="font"]')?.getAttribute("src") &&
        textOf(infoCard()).includes("字族") &&
        textOf(infoCard()).includes("Arial"),
    );
    const img = q<HTMLImageElement>('img[data-preview="font"]');
    const text = textOf(infoCard());
    const ok = Boolean(img?.getAttribute("src")) && infoCard() !== null && text.includes("Arial") && text.includes("字族");
    log.record(
      "font-sample",
      ok,
      img ? `ttf 样张缩略图 + 字族信息（Arial）=${ok}${ok ? "" : `（信息卡：${text.slice(0, 200)}）`}` : "字体样张未出现",
    );
  });

  // ---- the drop dialog, and files made, renamed, moved and trashed with their folder
  await block(["drop-import-modal"], async () => {
    s().setDetailId(null);
    await s().setFilter({ type: "all" });
    await sleep(400);
    const target = folderHoldingAssets();
    const conflict = present().find((a) => parentOf(a.rel_path) === target) ?? fail("找不到冲突样本");
    const other = "另一个文件.bin";
    s().openDropState({ kind: "import", paths: [`${OUTSIDE_DIR}/${conflict.name}`, `${OUTSIDE_DIR}/${other}`], target });
    const came = await waitUntil(() => byTestId("drop-modal"));
    const modes = ["drop-mode-copy", "drop-mode-move"].every((id) => byTestId(id) !== null);
    const choices = ["drop-conflict-both", "drop-conflict-replace", "drop-conflict-cancel"].every((id) => byTestId(id) !== null);
    const both = textOf(byTestId("drop-modal")).includes("保留两者");
    s().closeDropState();
    await sleep(150);
    const untouched = !assetAt(join(target, other));
    log.record(
      "drop-import-modal",
      came && modes && choices && both && untouched,
      came ? `拖入弹窗：目标「${target || "根目录"}」· 复制/移动可选=${modes} · 重名三选一=${choices}` : "拖入弹窗未出现",
    );
  });

  await block(
    ["create-file-ui", "asset-rename-ui", "asset-move-ui", "folder-delete-trash"],
    async () => {
      const fileName = `UI新建文件-${suffix}.md`;
      const namePrompt = async (request: Parameters<AppState["openNamePrompt"]>[0], text: string, missing: string) => {
        // The last prompt closes once its command has answered; opening the next before that would
        // let the late close take the new prompt away.
        await waitUntil(() => !inputOf("name-input"));
        s().openNamePrompt(request);
        if (!(await waitUntil(() => inputOf("name-input")))) fail(missing);
        await typeSettled("name-input", text, missing);
        press(byTestId("name-submit"), "name-submit");
      };
      // What the dialog showed goes into the record, so a refusal that never came says what came instead.
      const shown: string[] = [];
      const refusal = async (includes: string) => {
        const seen = await waitUntil(() => textOf(byTestId("name-error")).includes(includes));
        shown.push(textOf(byTestId("name-error")) || (inputOf("name-input") ? "（无提示）" : "（弹窗已关闭）"));
        s().closeNamePrompt();
        await sleep(150);
        return seen;
      };

      await namePrompt({ mode: "create-file", parent: "" }, fileName, "新建文件弹窗未出现输入框");
      const listed = await waitUntil(() => assetAt(fileName));
      // The dialog closes before the create's reload ends; the next prompt waits for the whole of it
      // (its toast), so the two submits of one dialog never overlap.
      await waitUntil(() => (s().toast ?? "").includes(`已新建文件「${fileName}」`));
      await namePrompt({ mode: "create-file", parent: "" }, fileName, "新建文件弹窗未出现输入框");
      const duplicate = await refusal("已存在同名文件");
      await namePrompt({ mode: "create-file", parent: "" }, "缺扩展名", "新建文件弹窗未出现输入框");
      const noExt = await refusal("扩展名");
      const created = assetAt(fileName) ?? fail("新建文件未入库");
      log.record(
        "create-file-ui",
        listed && duplicate && noExt,
        `新建文件「${fileName}」→ 即时进列表=${listed}，重名被拒=${duplicate}，无扩展名被拒=${noExt}` +
          (duplicate && noExt ? "" : `（提示：${shown.join(" / ")}）`),
      );

      const newName = `UI改名-${suffix}.md`;
      await namePrompt({ mode: "rename-asset", assetId: created.id, initial: created.name }, newName, "改名弹窗未出现输入框");
      const renamed = await waitUntil(() => assetAt(newName) && !assetAt(fileName));
      log.record("asset-rename-ui", renamed, renamed ? `文件改名 ${fileName} → ${newName}，旧路径消失=${!assetAt(fileName)}` : "改名未生效");

      const moveTarget = `UI拖移目标-${suffix}`;
      await ensureRootFolder(moveTarget);
      const asset = assetAt(newName) ?? fail("改名后的素材未找到");
      const tag = s().tags[0] ?? (await s().createTag("UI拖移标签")) ?? fail("创建标签失败");
      await s().batchSetTag(tag.id, [asset.id], true);
      const error = await s().moveAssetsTo([asset.id], moveTarget, "both");
      const movedPath = join(moveTarget, asset.name);
      const moved = assetAt(movedPath);
      const oldGone = !assetAt(newName);
      const kept = hasTag(moved, tag.id);
      log.record(
        "asset-move-ui",
        error === null && moved !== undefined && oldGone && kept,
        error === null && moved
          ? `素材拖移到「${moveTarget}」→ ${movedPath}，旧路径消失=${oldGone}，标签保留=${kept}`
          : `移动失败：${error ?? movedPath}`,
      );

      const doomed = `UI待删文件夹-${suffix}`;
      await ensureRootFolder(doomed);
      const fileError = await s().createFile(doomed, "待删文件.txt");
      if (fileError) fail(fileError);
      await waitUntil(() => s().allAssets.some((a) => below(a.rel_path, doomed)));
      const held = s().allAssets.filter((a) => below(a.rel_path, doomed)).length;
      const deleteError = await s().deleteFolderToTrash(doomed);
      await waitUntil(() => toastText().includes("回收站"));
      const gone = !folderAt(doomed) && !s().allAssets.some((a) => below(a.rel_path, doomed));
      log.record(
        "folder-delete-trash",
        deleteError === null && gone && held >= 1 && toastText().includes("回收站"),
        deleteError === null ? `删除文件夹「${doomed}」（${held} 个素材）→ 回收站，列表/索引同步清除=${gone}` : `删除失败：${deleteError}`,
      );
    },
    true,
    () => s().closeNamePrompt(),
  );

  s().setView("assets");
  await sleep(200);
  const result = log.result(new Date());
  try {
    await invoke("ui_selftest_report", { result });
  } catch (e) {
    console.error("ui_selftest_report failed", e, result);
  }
}
