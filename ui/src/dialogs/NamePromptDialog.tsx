// The name dialog: an empty new file in a folder, or a new name for an asset's file.
import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { Dialog } from "../components/Dialog";
import { nameBytesRefusal, stemSelection } from "./folderNames";
import { fieldKeys } from "./keys";
import { rootLabel, selectLibraryName } from "./place";
import "./FileDialogs.css";

const selectPrompt = (s: AppState) => ({ request: s.namePrompt, folders: s.folders });

export function NamePromptDialog() {
  const { request, folders } = useApp(useShallow(selectPrompt));
  const libName = useApp(selectLibraryName);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const running = useRef(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!request) return;
    const initial = request.mode === "rename-asset" ? request.initial : "";
    setName(initial);
    setError("");
    setBusy(false);
    running.current = false;
    const timer = setTimeout(() => {
      const field = input.current;
      if (!field) return;
      field.focus();
      const [from, to] = request.mode === "rename-asset" ? stemSelection(initial) : [0, field.value.length];
      field.setSelectionRange(from, to);
    }, 40);
    return () => clearTimeout(timer);
  }, [request]);

  if (!request) return null;
  const rename = request.mode === "rename-asset";
  const parent = request.mode === "create-file" ? request.parent : "";
  const initial = request.mode === "rename-asset" ? request.initial : "";
  const trimmed = name.trim();
  const close = () => {
    if (!running.current) appStore.getState().closeNamePrompt();
  };

  const submit = async () => {
    if (running.current) return;
    if (trimmed === "") {
      setError("文件名不能为空");
      return;
    }
    // The back end counts characters; the file system takes 255 bytes of a name.
    const tooLong = nameBytesRefusal(trimmed, "文件名");
    if (tooLong) {
      setError(tooLong);
      return;
    }
    running.current = true;
    setBusy(true);
    setError("");
    const s = appStore.getState();
    const answer =
      request.mode === "rename-asset"
        ? await s.renameAssetById(request.assetId ?? "", trimmed)
        : await s.createFile(parent, trimmed);
    running.current = false;
    setBusy(false);
    if (answer) setError(answer);
  };

  const unknownParent = parent !== "" && !folders.some((f) => f.rel_path === parent);
  const hint = rename
    ? "同级重名会被拦下；改扩展名会改变预览方式"
    : `需要带扩展名（如 .md .txt），不能包含 / \\ : * ? " < > |${unknownParent ? " · 将落在此目录" : ""}`;

  return (
    <Dialog
      className="folder-modal name-modal"
      title={rename ? "重命名文件" : "新建文件"}
      subtitle={rename ? "磁盘改名 + 索引迁移 · 标签保留" : "真实创建空文件 · 带扩展名 · 重名拒绝"}
      icon={rename ? "pen" : "plus"}
      onClose={close}
      closeDisabled={busy}
      testId="name-modal"
      maskTestId="name-mask"
      attrs={{ "data-mode": request.mode }}
      foot={
        <>
          <div className="fd-foot-note ellipsis">
            {rename ? `${initial} → ${trimmed || "…"}` : `在「${parent || "根目录"}」下新建`}
          </div>
          <button type="button" className="btn ghost" disabled={busy} onClick={close}>
            取消
          </button>
          <button type="button" className="btn primary" data-testid="name-submit" disabled={busy} onClick={() => void submit()}>
            {busy ? "处理中…" : rename ? "改名" : "新建"}
          </button>
        </>
      }
    >
      <div className="fd-locate">
        <span className="fd-locate-label">位置</span>
        <span className="fd-locate-path ellipsis" data-testid="name-locate">
          {rename ? initial : parent || rootLabel(libName)}
        </span>
      </div>
      <label className="field">
        {rename ? "新文件名（含扩展名）" : "文件名（含扩展名）"}
        <input
          ref={input}
          data-testid="name-input"
          aria-label="文件名"
          placeholder="例如：会议记录.md / todo.txt"
          value={name}
          spellCheck={false}
          onChange={(e) => {
            setName(e.target.value);
            setError("");
          }}
          // Escape still closes while busy: the running action finishes on its own.
          onKeyDown={fieldKeys(() => void submit(), () => appStore.getState().closeNamePrompt())}
        />
      </label>
      {error && (
        <div className="modal-err" role="alert" data-testid="name-error">
          {error}
        </div>
      )}
      <div className="modal-note">{hint}</div>
    </Dialog>
  );
}
