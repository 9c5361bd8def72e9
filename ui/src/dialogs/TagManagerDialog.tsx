// The tag manager: every tag with its count in the active library; create, rename and delete,
// the last two through the confirm box.
import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { appStore, useApp, type AppState } from "../stores/appStore";
import type { SmartFolder, TagRecord } from "../api/types";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { NEUTRAL_TAG_COLOR, tagDotStyle } from "../lib/colors";
import { fieldKeys } from "./keys";
import { smartFoldersNamingTag } from "./smartRules";
import "./TagManagerDialog.css";

const selectTags = (s: AppState) => ({ open: s.tagModalOpen, tags: s.tags, smartFolders: s.smartFolders });

/** The page's own refusal of a new tag name, or null when it may be sent. */
export function newTagRefusal(name: string, tags: readonly TagRecord[]): string | null {
  if (name.includes(",")) return "标签名不能包含逗号";
  if (tags.some((t) => t.name === name)) return `标签「${name}」已存在`;
  return null;
}

/** Names the smart folders whose rules use the tag, which match nothing by it once it is gone. */
export function smartFolderNote(folders: readonly SmartFolder[], tagName: string): string {
  const using = smartFoldersNamingTag(folders, tagName);
  if (using.length === 0) return "";
  return `智能文件夹${using.map((f) => `「${f.name}」`).join("")}的规则用到了该标签，删除后这些规则将不再匹配它。`;
}

function renameNote(folders: readonly SmartFolder[], tagName: string): string {
  const using = smartFoldersNamingTag(folders, tagName);
  return using.length === 0 ? "" : `智能文件夹${using.map((f) => `「${f.name}」`).join("")}的规则会随之改用新名称。`;
}

export function TagManagerDialog() {
  const { open, tags, smartFolders } = useApp(useShallow(selectTags));
  const [editId, setEditId] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  const [newText, setNewText] = useState("");
  const [error, setError] = useState("");
  const editField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (open) return;
    setEditId(null);
    setEditText("");
    setNewText("");
    setError("");
  }, [open]);

  useEffect(() => {
    if (editId) editField.current?.focus();
  }, [editId]);

  if (!open) return null;
  const s = () => appStore.getState();
  const close = () => s().closeTagModal();

  const create = async () => {
    const name = newText.trim();
    if (name === "") return;
    const refused = newTagRefusal(name, s().tags);
    if (refused) {
      setError(refused);
      return;
    }
    setError("");
    const tag = await s().createTag(name);
    if (tag) {
      setNewText("");
      s().showToast(`已新建标签「${tag.name}」`);
    }
  };

  const startEdit = (tag: TagRecord) => {
    setError("");
    setEditId(tag.id);
    setEditText(tag.name);
  };
  const endEdit = () => {
    setEditId(null);
    setEditText("");
  };

  const saveEdit = (tag: TagRecord) => {
    const name = editText.trim();
    if (name === "") {
      setError("标签名不能为空");
      return;
    }
    if (name === tag.name) {
      endEdit();
      return;
    }
    if (s().tags.some((t) => t.id !== tag.id && t.name === name)) {
      setError(`已存在同名标签「${name}」，请换一个名称`);
      return;
    }
    setError("");
    s().askConfirm({
      title: "重命名标签",
      body: `确认将标签「${tag.name}」重命名为「${name}」？`,
      detail: `${tag.count} 个已关联素材会同步显示新名称；标签颜色和关联关系保持不变。${renameNote(smartFolders, tag.name)}`,
      confirmLabel: "确认重命名",
      onConfirm: async () => {
        if (await s().renameTag(tag.id, name)) endEdit();
      },
    });
  };

  const remove = (tag: TagRecord) => {
    setError("");
    s().askConfirm({
      title: "删除标签",
      body: `确认删除标签「${tag.name}」？`,
      detail:
        (tag.count > 0
          ? `将从 ${tag.count} 个素材上移除该标签，标签本身也会删除；此操作不可撤销。`
          : "该标签尚未关联任何素材；此操作不可撤销。") + smartFolderNote(smartFolders, tag.name),
      confirmLabel: "确认删除",
      danger: true,
      onConfirm: async () => {
        await s().deleteTag(tag.id);
        setEditId((id) => (id === tag.id ? null : id));
      },
    });
  };

  const links = tags.reduce((sum, t) => sum + t.count, 0);

  return (
    <Dialog
      className="tag-modal"
      title="标签管理"
      subtitle="重命名与删除都需要二次确认 · 只改本地索引，不改源文件"
      icon="tag"
      onClose={close}
      foot={
        <>
          <div className="fd-foot-note tm-foot-note">提示：删除、重命名都会先弹出确认框，不会误操作。</div>
          <button type="button" className="btn primary" onClick={close}>
            完成
          </button>
        </>
      }
    >
      <div className="field tm-new">
        <input
          className="tm-input"
          placeholder="新建标签名称，回车创建…"
          aria-label="新建标签名称"
          value={newText}
          onChange={(e) => setNewText(e.target.value)}
          onKeyDown={fieldKeys(() => void create(), () => {})}
        />
        <button type="button" className="btn primary" disabled={newText.trim() === ""} onClick={() => void create()}>
          <Icon name="plus" size={14} />
          新建
        </button>
      </div>
      {tags.length === 0 ? (
        <div className="tm-empty">还没有标签。可以在上方新建，或选中素材后在右侧详情面板里添加。</div>
      ) : (
        <>
          <div className="tm-toolbar">
            <span className="tnum">
              共 {tags.length} 个标签 · 关联 {links} 次
            </span>
            <span className="tm-toolbar-hint">删除标签会同步从所有素材上移除</span>
          </div>
          <div className="tm-list">
            {tags.map((tag) => {
              const editing = tag.id === editId;
              return (
                <div key={tag.id} className={editing ? "tm-row editing" : "tm-row"}>
                  <span className="tag-dot tm-dot" style={tagDotStyle(tag.color, NEUTRAL_TAG_COLOR)} />
                  {editing ? (
                    <>
                      <span className="field tm-edit">
                        <input
                          ref={editField}
                          className="tm-input"
                          aria-label={`重命名标签 ${tag.name}`}
                          value={editText}
                          onChange={(e) => setEditText(e.target.value)}
                          onKeyDown={fieldKeys(() => saveEdit(tag), endEdit)}
                        />
                      </span>
                      <span className="tm-count tnum">{tag.count} 个素材</span>
                      <button type="button" className="btn primary sm" onClick={() => saveEdit(tag)}>
                        保存
                      </button>
                      <button
                        type="button"
                        className="btn ghost sm"
                        onClick={() => {
                          setError("");
                          endEdit();
                        }}
                      >
                        取消
                      </button>
                    </>
                  ) : (
                    <>
                      <span className="tm-name ellipsis" title={tag.name}>
                        {tag.name}
                      </span>
                      <span className="tm-count tnum">{tag.count} 个素材</span>
                      <button
                        type="button"
                        className="btn ghost sm"
                        title={`重命名标签 ${tag.name}`}
                        onClick={() => startEdit(tag)}
                      >
                        <Icon name="pen" size={13} />
                        重命名
                      </button>
                      <button
                        type="button"
                        className="btn ghost sm danger-text"
                        title={`删除标签 ${tag.name}`}
                        onClick={() => remove(tag)}
                      >
                        <Icon name="trash" size={13} />
                        删除
                      </button>
                    </>
                  )}
                </div>
              );
            })}
          </div>
        </>
      )}
      {error && (
        <div className="modal-err" role="alert">
          {error}
        </div>
      )}
    </Dialog>
  );
}
