// The first-run screen without a library, and what the content area shows when a filter finds nothing.

import { useState } from "react";
import { useShallow } from "zustand/react/shallow";
import mascot from "../../../icons/icon.png";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { kindLabel } from "../lib/kinds";
import { importLibraryFolder } from "./pickFolder";

export function FirstRun() {
  const [busy, setBusy] = useState(false);
  const choose = () => importLibraryFolder(setBusy);
  return (
    <div className="assets-view no-lib">
      <div className="lib-empty shell">
        <img className="le-mascot" src={mascot} alt="" draggable={false} />
        <h2 className="le-title">先添加一个素材文件夹吧</h2>
        <p className="le-text">
          Corvel 只做<b>只读索引</b>：扫描后只在本地数据库记录文件信息，<b>不会修改、移动、删除或重命名</b>你的任何素材。
        </p>
        <button type="button" className="btn primary big" disabled={busy} onClick={() => void choose()}>
          {busy ? "索引中…" : "选择素材文件夹"}
        </button>
        <div className="le-note">本地处理 · 不上传网络 · 原文件只读</div>
      </div>
    </div>
  );
}

const selectEmpty = (s: AppState) => ({ filter: s.filter, libraryEmpty: s.allAssets.length === 0, tags: s.tags });

export function FilterEmpty() {
  const { filter, libraryEmpty, tags } = useApp(useShallow(selectEmpty));
  const setFilter = appStore.getState().setFilter;
  const toAll = (
    <button type="button" className="btn" onClick={() => void setFilter({ type: "all" })}>
      回到全部素材
    </button>
  );
  let title: string;
  let text: string;
  let conditions: string[] = [];
  if (libraryEmpty) {
    title = "素材库还是空的";
    text = "点右上角「扫描」重新读取本地素材，或点工具栏「导入」添加素材文件夹。";
  } else if (filter.type === "search") {
    title = "没有找到匹配这个搜索条件的素材";
    text = "可能拼写不一致，或类型 / 标签条件太窄。可以清空条件重新搜索，或减少一个条件再试。";
    const q = (filter.query ?? "").trim();
    conditions = [
      ...(q ? [`关键词“${q}”`] : []),
      ...(filter.kinds ?? []).map((k) => `类型：${kindLabel(k)}`),
      ...(filter.tagIds ?? []).map((id) => `标签：${tags.find((t) => t.id === id)?.name ?? id}`),
    ];
  } else if (filter.type === "all") {
    title = "还没有素材";
    text = "换一个关键词或筛选条件试试。";
  } else {
    title = "这个筛选下暂时没有素材";
    text = "换个筛选条件，或回到全部素材看看。";
  }
  const search = !libraryEmpty && filter.type === "search";
  return (
    <div className="lib-empty search-empty">
      <img className="le-mascot small" src={mascot} alt="" draggable={false} />
      <h3 className="le-title">{title}</h3>
      {conditions.length > 0 && (
        <div className="se-conds">
          <span className="se-label">当前搜索条件</span>
          {conditions.map((c, i) => (
            <span key={i} className="se-cond">
              {c}
            </span>
          ))}
        </div>
      )}
      <p className="le-text">{text}</p>
      <div className="le-actions">
        {search && (
          <button type="button" className="btn primary" onClick={() => void setFilter({ type: "search", query: "", kinds: [], tagIds: [] })}>
            清空搜索条件
          </button>
        )}
        {toAll}
      </div>
    </div>
  );
}
