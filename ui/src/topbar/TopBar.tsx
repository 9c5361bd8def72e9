// The bar above both main views: brand, view tabs, library choice, scan, the dialog buttons, theme.
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { open } from "../shell/shell";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { prefsStore, type PrefsState } from "../stores/prefsStore";
import { updateStore, type UpdateState } from "../stores/updateStore";
import { BrandMark, Icon, type IconName } from "../components/Icon";
import "./TopBar.css";

const selectBar = (s: AppState) => ({
  view: s.view,
  libraries: s.libraries,
  activeLibId: s.activeLibId,
  scanning: s.scanning,
  dbPath: s.appInfo?.db_path ?? "",
  dataDir: s.appInfo?.data_dir ?? "",
});
const selectTheme = (s: PrefsState) => s.theme;
const selectHasUpdate = (s: UpdateState) => s.hasUpdate;

const TABS: { view: "assets" | "canvas"; label: string; icon: IconName }[] = [
  { view: "assets", label: "素材库", icon: "layers" },
  { view: "canvas", label: "文件画布", icon: "tree" },
];

async function pickAndAddLibrary(): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await open({ directory: true, multiple: false, title: "选择要添加的素材库文件夹" });
  } catch (e) {
    appStore.getState().showToast(`无法打开文件夹选择器：${typeof e === "string" ? e : String(e)}`);
    return;
  }
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (path) await appStore.getState().addLibraryAndScan(path);
}

export function TopBar() {
  const { view, libraries, activeLibId, scanning, dbPath, dataDir } = useApp(useShallow(selectBar));
  const theme = useStore(prefsStore, selectTheme);
  const hasUpdate = useStore(updateStore, selectHasUpdate);
  const app = appStore.getState();
  const hasLibrary = libraries.length > 0;

  return (
    <header className="topbar">
      <div className="brand">
        <BrandMark size={32} />
        <div className="brand-texts">
          <div className="brand-name">Corvel</div>
          <div className="brand-sub">文件画布 · 素材库</div>
        </div>
      </div>

      <div className="view-tabs" role="tablist" aria-label="主视图">
        {TABS.map((t) => (
          <button
            key={t.view}
            type="button"
            role="tab"
            aria-selected={view === t.view}
            className={view === t.view ? "view-tab on" : "view-tab"}
            onClick={() => app.setView(t.view)}
          >
            <Icon name={t.icon} size={15} />
            {t.label}
          </button>
        ))}
      </div>

      <div className="topbar-right">
        {hasLibrary && (
          <div className="sel-wrap topbar-lib">
            <Icon name="folder" size={15} className="sel-icon" />
            <select
              title="切换素材库"
              aria-label="切换素材库"
              value={activeLibId ?? ""}
              onChange={(e) => void app.selectLibrary(Number(e.target.value))}
            >
              {activeLibId === null && <option value="" disabled />}
              {libraries.map((l) => (
                <option key={l.id} value={l.id}>
                  {`${l.name}（${l.asset_count}）`}
                </option>
              ))}
            </select>
            <Icon name="chevron" variant size={13} className="sel-chevron" />
          </div>
        )}
        <button
          type="button"
          className="btn ghost icon-only"
          title="添加素材库文件夹"
          aria-label="添加素材库"
          onClick={() => void pickAndAddLibrary()}
        >
          <Icon name="plus" size={16} />
        </button>
        {hasLibrary && (
          <button
            type="button"
            className="btn ghost topbar-scan"
            title="重新只读扫描当前素材库"
            disabled={scanning}
            onClick={() => void app.scanActive()}
          >
            <Icon name="refresh" size={15} className={scanning ? "spin" : undefined} />
            {scanning ? "扫描中…" : "扫描"}
          </button>
        )}
        {hasLibrary && (
          <button
            type="button"
            className="btn ghost"
            title="查找内容相同的重复文件（只读检测，删除前二次确认，不自动删除）"
            onClick={() => app.openDupModal()}
          >
            <Icon name="copy" size={15} />
            重复文件
          </button>
        )}
        <button
          type="button"
          className="btn ghost"
          title="性能与诊断：启动/扫描/搜索耗时、2050 条大库基准、崩溃日志一键导出"
          onClick={() => app.openPerfModal()}
        >
          <Icon name="sliders" size={15} />
          性能
        </button>
        <button
          type="button"
          className={hasUpdate ? "btn ghost icon-only has-new" : "btn ghost icon-only"}
          aria-label="检查更新"
          data-testid="update-btn"
          title={hasUpdate ? "有新版本可用，点击查看" : "检查更新"}
          onClick={() => updateStore.getState().openModal()}
        >
          <Icon name="refresh" size={16} />
          {hasUpdate && <span className="update-dot" />}
        </button>
        <button
          type="button"
          className="btn ghost icon-only"
          aria-label="切换深浅主题"
          title={theme === "light" ? "切换到深色主题" : "切换到浅色主题"}
          onClick={() => prefsStore.getState().toggleTheme()}
        >
          <Icon name={theme === "light" ? "moon" : "sun"} size={16} />
        </button>
        <span
          className="readonly-pill"
          title={`本地索引：${dbPath}\n应用数据目录：${dataDir}\n只读索引：不修改、移动、删除源文件`}
        >
          <Icon name="lock" size={13} />
          只读索引
        </span>
      </div>
    </header>
  );
}
