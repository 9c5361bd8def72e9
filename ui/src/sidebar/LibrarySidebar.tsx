// The sidebar of the library: every filter with its count, the folder tree, smart folders and tags.

import { useMemo, useState, type ReactNode } from "react";
import { useShallow } from "zustand/react/shallow";
import type { SmartFolder } from "../api/types";
import { Icon, KindIcon } from "../components/Icon";
import { colorFamily, tagDotStyle } from "../lib/colors";
import { kindLabel } from "../lib/kinds";
import { appStore, useApp, type AppState, type Filter } from "../stores/appStore";
import { lastSegment } from "../drop/rules";
import { buildFolderTree, sidebarCounts } from "./folderRows";
import { FolderTree } from "./FolderTree";
import "./LibrarySidebar.css";

const selectSidebar = (s: AppState) => ({
  allAssets: s.allAssets,
  tags: s.tags,
  smartFolders: s.smartFolders,
  filter: s.filter,
  folders: s.folders,
});

function isActive(filter: Filter, entry: Filter): boolean {
  if (filter.type !== entry.type) return false;
  switch (entry.type) {
    case "kind":
      return filter.type === "kind" && filter.kind === entry.kind;
    case "color":
      return filter.type === "color" && filter.family === entry.family;
    case "folder":
      return filter.type === "folder" && filter.path === entry.path;
    case "smart":
      return filter.type === "smart" && filter.smartId === entry.smartId;
    case "tag":
      return filter.type === "tag" && filter.tagName === entry.tagName;
    default:
      return true;
  }
}

const setFilter = (f: Filter) => void appStore.getState().setFilter(f);

type Group = "types" | "colors" | "folders" | "smart" | "tags";

function SideGroup(props: { id: Group; title: string; open: boolean; toggle: (g: Group) => void; action?: ReactNode; children: ReactNode }) {
  return (
    <div className="side-group">
      <div className="side-group-head">
        <button
          type="button"
          className={props.open ? "side-group-title" : "side-group-title collapsed"}
          aria-expanded={props.open}
          onClick={() => props.toggle(props.id)}
        >
          <Icon name="chevron" size={11} variant={props.open} />
          {props.title}
        </button>
        {props.action}
      </div>
      {props.open && <div className="side-group-body">{props.children}</div>}
    </div>
  );
}

function Entry({ filter, entry, title, className, children }: { filter: Filter; entry: Filter; title?: string; className?: string; children: ReactNode }) {
  return (
    <button
      type="button"
      className={`side-item${className ? ` ${className}` : ""}${isActive(filter, entry) ? " active" : ""}`}
      title={title}
      onClick={() => setFilter(entry)}
    >
      {children}
    </button>
  );
}

function SmartRow({ sf, filter }: { sf: SmartFolder; filter: Filter }) {
  const s = appStore.getState;
  const active = isActive(filter, { type: "smart", smartId: sf.id });
  return (
    <div className={`side-item sf${sf.enabled ? "" : " paused"}${active ? " active" : ""}`}>
      <button type="button" className="si-main" title={sf.enabled ? sf.name : `${sf.name}（规则已停用）`} onClick={() => setFilter({ type: "smart", smartId: sf.id })}>
        <Icon name="sparkle" size={15} />
        <span className="si-name ellipsis">{sf.name}</span>
        {!sf.enabled && <span className="sf-off">停用</span>}
      </button>
      <button
        type="button"
        className="row-act"
        title={sf.enabled ? "停用规则" : "启用规则"}
        aria-label={`${sf.enabled ? "停用" : "启用"}智能文件夹 ${sf.name}`}
        onClick={() => void s().toggleSmartFolder(sf.id, !sf.enabled)}
      >
        <Icon name={sf.enabled ? "pause" : "play"} size={12} />
      </button>
      <button type="button" className="row-act" title="编辑规则" aria-label={`编辑智能文件夹 ${sf.name}`} onClick={() => s().openSfModal(sf.id)}>
        <Icon name="pen" size={12} />
      </button>
      <button
        type="button"
        className="row-act danger"
        title="删除智能文件夹"
        aria-label={`删除智能文件夹 ${sf.name}`}
        onClick={() =>
          s().askConfirm({
            title: "删除智能文件夹",
            body: `确认删除智能文件夹「${sf.name}」？`,
            detail: "只删除保存的规则，不会删除或改动任何素材文件。",
            confirmLabel: "确认删除",
            danger: true,
            onConfirm: () => appStore.getState().deleteSmartFolder(sf.id),
          })
        }
      >
        <Icon name="trash" size={12} />
      </button>
    </div>
  );
}

function NewTag() {
  const [text, setText] = useState("");
  const add = async () => {
    const name = text.trim();
    if (name === "") return;
    // The name stays in the field when the store could not create the tag, so it can be corrected.
    const tag = await appStore.getState().createTag(name);
    if (tag) setText("");
  };
  return (
    <div className="side-tag-new">
      <input
        value={text}
        placeholder="新标签名…"
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void add();
        }}
      />
      <button type="button" className="row-act" title="添加标签" onClick={() => void add()}>
        <Icon name="plus" size={13} />
      </button>
    </div>
  );
}

export function LibrarySidebar() {
  const { allAssets, tags, smartFolders, filter, folders } = useApp(useShallow(selectSidebar));
  const counts = useMemo(() => sidebarCounts(allAssets), [allAssets]);
  const tree = useMemo(() => buildFolderTree(folders, allAssets), [folders, allAssets]);
  const [closed, setClosed] = useState<ReadonlySet<Group>>(() => new Set());
  const toggle = (g: Group) =>
    setClosed((c) => {
      const next = new Set(c);
      if (next.has(g)) next.delete(g);
      else next.add(g);
      return next;
    });
  const open = (g: Group) => !closed.has(g);
  const s = appStore.getState;
  const folderTarget = filter.type === "folder" ? filter.path : "";
  const where = filter.type === "folder" ? `（在「${lastSegment(filter.path)}」下）` : "（根目录）";
  const newFolder = () => s().openFolderOps({ mode: "create", target: folderTarget });

  return (
    <div className="side-scroll">
      <button type="button" className={`side-hero${filter.type === "all" ? " active" : ""}`} title="显示素材库全部素材" onClick={() => setFilter({ type: "all" })}>
        <span className="sh-title">全部素材</span>
        <span className="sh-count tnum">
          {counts.all}
          <small>件</small>
        </span>
        <span className="sh-sub">本地文件夹 · 本地索引</span>
      </button>
      <Entry filter={filter} entry={{ type: "favorite" }}>
        <Icon name="star" size={15} variant />
        <span className="si-name">收藏</span>
        <span className="si-count tnum">{counts.favorite}</span>
      </Entry>

      <SideGroup id="types" title="类型" open={open("types")} toggle={toggle}>
        {counts.kinds.map(({ kind, count }) => (
          <Entry key={kind} filter={filter} entry={{ type: "kind", kind }}>
            <KindIcon kind={kind} size={15} />
            <span className="si-name">{kindLabel(kind)}</span>
            <span className="si-count tnum">{count}</span>
          </Entry>
        ))}
      </SideGroup>

      <SideGroup id="colors" title="颜色" open={open("colors")} toggle={toggle}>
        {counts.colors.length === 0 ? (
          <div className="side-empty">还没有提取到主色（图片素材扫描后自动归类色系）</div>
        ) : (
          counts.colors.map(({ family, count }) => {
            const f = colorFamily(family);
            return (
              <Entry key={family} filter={filter} entry={{ type: "color", family }} className="color-item" title={`按色系筛选：${f?.label ?? family}`}>
                <span className="color-dot" style={{ background: f?.swatch }} />
                <span className="si-name">{f?.label ?? family}</span>
                <span className="si-count tnum">{count}</span>
              </Entry>
            );
          })
        )}
      </SideGroup>

      <SideGroup
        id="folders"
        title="文件夹"
        open={open("folders")}
        toggle={toggle}
        action={
          <button
            type="button"
            className="mini-link"
            data-testid="folder-new"
            title={filter.type === "folder" ? "在当前选中文件夹下新建" : "在素材库根目录新建文件夹"}
            onClick={newFolder}
          >
            新建
          </button>
        }
      >
        {tree.length === 0 ? <div className="side-empty">这个素材库没有子文件夹，可用「新建」创建</div> : <FolderTree roots={tree} />}
        <button type="button" className="ft-newbtn" data-testid="folder-new-inline" onClick={newFolder}>
          <Icon name="plus" size={12} />
          新建文件夹{where}
        </button>
        <button type="button" className="ft-newbtn" data-testid="file-new-inline" onClick={() => s().openNamePrompt({ mode: "create-file", parent: folderTarget })}>
          <Icon name="plus" size={12} />
          新建文件{where}
        </button>
      </SideGroup>

      <SideGroup
        id="smart"
        title="智能文件夹"
        open={open("smart")}
        toggle={toggle}
        action={
          <button type="button" className="mini-link" title="新建智能文件夹" onClick={() => s().openSfModal(null)}>
            新建
          </button>
        }
      >
        {smartFolders.length === 0 ? (
          <div className="side-empty">还没有智能文件夹，点「新建」把常用筛选存下来</div>
        ) : (
          smartFolders.map((sf) => <SmartRow key={sf.id} sf={sf} filter={filter} />)
        )}
      </SideGroup>

      <SideGroup
        id="tags"
        title="标签"
        open={open("tags")}
        toggle={toggle}
        action={
          <button type="button" className="mini-link" title="打开标签管理（重命名 / 删除需确认）" onClick={() => s().openTagModal()}>
            管理
          </button>
        }
      >
        {tags.length === 0 ? (
          <div className="side-empty">还没有标签，在右侧详情面板给素材加标签</div>
        ) : (
          tags.map((t) => (
            <div key={t.id}>
              <Entry filter={filter} entry={{ type: "tag", tagName: t.name }} className="tag" title={t.name}>
                <span className="tag-dot" style={tagDotStyle(t.color)} />
                <span className="si-name ellipsis">{t.name}</span>
                <span className="si-count tnum">{t.count}</span>
              </Entry>
            </div>
          ))
        )}
        <NewTag />
      </SideGroup>
      <div className="side-foot">本地文件夹为准 · 本地索引</div>
    </div>
  );
}
