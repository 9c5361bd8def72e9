// The bar for two or more selected assets: favourites, marks, and a panel that adds or removes tags
// on the whole selection.

import { useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { TagRecord } from "../api/types";
import { Icon } from "../components/Icon";
import { tagDotStyle } from "../lib/colors";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { prefsStore } from "../stores/prefsStore";
import "./BatchBar.css";

const selectBatch = (s: AppState) => ({ selected: s.selected, tags: s.tags, allAssets: s.allAssets });
const selectBatchPrefs = (p: ReturnType<typeof prefsStore.getState>) => ({
  marks: Object.keys(p.marked).length,
  autoOpen: p.batchAutoOpen,
});

/** How many of the selected records carry each tag; ids without a record are not counted. */
export function tagHaves(selected: readonly string[], all: readonly { id: string; tags: { id: string }[] }[]) {
  const ids = new Set(selected);
  let n = 0;
  const have = new Map<string, number>();
  for (const a of all) {
    if (!ids.has(a.id)) continue;
    n += 1;
    for (const t of a.tags) have.set(t.id, (have.get(t.id) ?? 0) + 1);
  }
  return { n, have };
}

/** Finds or creates the tag a typed name stands for; null when nothing should be added. */
export async function tagForName(
  text: string,
  tags: readonly TagRecord[],
  createTag: (name: string) => Promise<TagRecord | null>,
  toast: (text: string) => void,
): Promise<TagRecord | null> {
  const name = text.trim();
  if (name === "") return null;
  if (name.includes(",")) {
    toast("标签名不能包含逗号");
    return null;
  }
  return tags.find((t) => t.name === name) ?? (await createTag(name));
}

const NO_HAVES = { n: 0, have: new Map<string, number>() };

export function BatchBar() {
  const { selected, tags, allAssets } = useApp(useShallow(selectBatch));
  const { marks, autoOpen } = useStore(prefsStore, useShallow(selectBatchPrefs));
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const shown = selected.length >= 2;

  useEffect(() => {
    if (!shown) {
      setOpen(false);
      setText("");
    }
  }, [shown]);
  useEffect(() => {
    if (autoOpen && shown) {
      setOpen(true);
      prefsStore.getState().setBatchAutoOpen(false);
    }
  }, [autoOpen, shown]);

  // Hidden, it walks no assets: a click that selects one card stays off the library's length.
  const { n, have } = useMemo(() => (shown ? tagHaves(selected, allAssets) : NO_HAVES), [shown, selected, allAssets]);
  if (!shown) return null;
  const s = appStore.getState;

  const addNew = async () => {
    const tag = await tagForName(text, s().tags, s().createTag, s().showToast);
    if (!tag) return;
    setText("");
    await s().batchSetTag(tag.id, s().selected, true);
  };

  return (
    <>
      {open && (
        <div className="batch-pop" role="dialog" aria-label="批量标签">
          <div className="bp-head">
            <Icon name="tag" size={14} />
            <b>批量标签</b>
            <span className="bp-sub">已选 {selected.length} 项</span>
            <button type="button" className="bp-close" aria-label="关闭批量标签面板" onClick={() => setOpen(false)}>
              <Icon name="close" size={12} />
            </button>
          </div>
          {tags.length === 0 ? (
            <div className="bp-empty">还没有标签。在下方输入名称新建标签，即可一次性添加到所选素材。</div>
          ) : (
            <div className="bp-list">
              {tags.map((t) => {
                const h = have.get(t.id) ?? 0;
                return (
                  <div key={t.id} className="bp-row">
                    <span className="tag-dot" style={tagDotStyle(t.color)} />
                    <span className="bp-name ellipsis" title={t.name}>
                      {t.name}
                    </span>
                    <span className={`bp-have tnum${h === n ? " all" : h > 0 ? " some" : ""}`}>
                      已含 {h}/{n}
                    </span>
                    <button
                      type="button"
                      className="bp-act add"
                      disabled={h === n}
                      title={`为所选 ${n} 项添加标签「${t.name}」`}
                      onClick={() => void s().batchSetTag(t.id, s().selected, true)}
                    >
                      添加
                    </button>
                    <button
                      type="button"
                      className="bp-act remove"
                      disabled={h === 0}
                      title={`从所选 ${n} 项移除标签「${t.name}」`}
                      onClick={() => void s().batchSetTag(t.id, s().selected, false)}
                    >
                      移除
                    </button>
                  </div>
                );
              })}
            </div>
          )}
          <div className="bp-new">
            <input
              value={text}
              placeholder="新建标签并添加到所选…"
              aria-label="新建标签名称（批量）"
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void addNew();
              }}
            />
            <button type="button" className="btn primary" disabled={text.trim() === ""} onClick={() => void addNew()}>
              新建并添加
            </button>
          </div>
          <div className="bp-foot">添加 / 移除会立即写入本地索引；每次操作后都可在提示条点「撤销」恢复。</div>
        </div>
      )}
      <div className="batch-bar" data-testid="batch-bar">
        <span className="bb-count">
          <b className="tnum">{selected.length}</b> 项已选
        </span>
        <button type="button" className={open ? "bb-btn bb-tag-toggle on" : "bb-btn bb-tag-toggle"} title="打开批量标签面板" onClick={() => setOpen((o) => !o)}>
          <Icon name="tag" size={14} />
          批量标签
          <Icon name="chevron" size={12} variant={open} />
        </button>
        <span className="bb-sep" />
        <button type="button" className="bb-btn" onClick={() => void s().toggleFavorite(s().selected, true)}>
          <Icon name="star" size={14} variant />
          收藏
        </button>
        <button type="button" className="bb-btn" onClick={() => void s().toggleFavorite(s().selected, false)}>
          取消收藏
        </button>
        <button
          type="button"
          className="bb-btn"
          onClick={() => {
            const ids = s().selected;
            prefsStore.getState().setMarked(ids, true);
            s().showToast(`已标记 ${ids.length} 项待删除（仅本地标记，不会删除源文件）`);
          }}
        >
          <Icon name="trash" size={14} />
          标记待删
        </button>
        {/* Kept as an invisible slot without marks, so the centred bar does not move under the pointer. */}
        <button
          type="button"
          className={marks > 0 ? "bb-btn" : "bb-btn placeholder"}
          disabled={marks === 0}
          aria-hidden={marks === 0 || undefined}
          tabIndex={marks > 0 ? undefined : -1}
          onClick={() => {
            prefsStore.getState().clearMarked();
            s().showToast("已清除全部待删除标记");
          }}
        >
          清除标记 ({marks})
        </button>
        <button type="button" className="bb-btn" onClick={() => s().setSelected([])}>
          清空选择
        </button>
      </div>
    </>
  );
}
