// The folder dialog: a new sub-folder, a new name for a folder, or a new parent for it.
import { useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { folderOpsModes, lastSegmentOf, moveTargets, parentPath, siblingNames, validateFolderName } from "./folderNames";
import { fieldKeys } from "./keys";
import { rootLabel, selectLibraryName } from "./place";
import "./FileDialogs.css";

const selectDialog = (s: AppState) => ({ request: s.folderOps, busy: s.folderBusy, folders: s.folders });

export function FolderOpsDialog() {
  const { request, busy, folders } = useApp(useShallow(selectDialog));
  const libName = useApp(selectLibraryName);
  const [name, setName] = useState("");
  const [parent, setParent] = useState("");
  const [error, setError] = useState("");
  const input = useRef<HTMLInputElement>(null);

  const mode = request?.mode ?? "create";
  const target = request?.target ?? "";

  useEffect(() => {
    if (!request) return;
    const m = request.mode ?? "create";
    const t = request.target ?? "";
    setError("");
    setParent(m === "create" ? t : "");
    setName(m === "rename" ? lastSegmentOf(t) : "");
    const timer = setTimeout(() => {
      input.current?.focus();
      input.current?.select();
    }, 30);
    return () => clearTimeout(timer);
  }, [request]);

  if (!request) return null;
  const close = () => appStore.getState().closeFolderOps();
  const texts = folderOpsModes[mode];
  const trimmed = name.trim();
  const place = (rel: string) => rel || rootLabel(libName);

  const submit = async () => {
    if (appStore.getState().folderBusy) return;
    setError("");
    const s = appStore.getState();
    let answer: string | null;
    if (mode === "move") {
      answer = await s.moveFolderPath(target, parent);
    } else {
      // The folder itself is among its parent's children: its own name is no change, not a clash.
      if (mode === "rename" && trimmed === lastSegmentOf(target)) {
        close();
        return;
      }
      const siblingsOf = mode === "create" ? parent : parentPath(target);
      const refused = validateFolderName(name, siblingNames(s.folders, siblingsOf));
      if (refused) {
        setError(refused);
        input.current?.focus();
        return;
      }
      answer = mode === "create" ? await s.createFolder(parent, trimmed) : await s.renameFolderPath(target, trimmed);
    }
    if (answer) setError(answer);
    else close();
  };

  let summary: string;
  if (mode === "rename") summary = `「${lastSegmentOf(target)}」→「${trimmed || "…"}」`;
  else if (mode === "move") summary = `移到「${parent || "根目录"}」`;
  else summary = `在「${parent || "根目录"}」下新建`;

  return (
    <Dialog
      className="folder-modal"
      title={texts.title}
      subtitle={texts.subtitle}
      icon="folder"
      onClose={close}
      testId="folder-ops-modal"
      maskTestId="folder-ops-mask"
      attrs={{ "data-mode": mode }}
      foot={
        <>
          <div className="fd-foot-note ellipsis">
            当前：<span className="fd-foot-path">{summary}</span>
          </div>
          <button type="button" className="btn ghost" onClick={close}>
            取消
          </button>
          <button
            type="button"
            className="btn primary"
            data-testid="folder-ops-submit"
            disabled={busy}
            onClick={() => void submit()}
          >
            {busy ? "处理中…" : texts.submit}
          </button>
        </>
      }
    >
      {mode === "move" ? (
        <>
          <div className="fd-locate">
            <span className="fd-locate-label">当前</span>
            <span className="fd-locate-path ellipsis" data-testid="folder-ops-locate">
              {target}
            </span>
          </div>
          <div className="fd-targets" role="listbox" aria-label="选择新的上级文件夹">
            <MoveTarget
              label={rootLabel(libName)}
              testId="folder-move-target-root"
              indent={12}
              on={parent === ""}
              root
              onPick={() => {
                setParent("");
                setError("");
              }}
            />
            {moveTargets(folders, target).map((f) => (
              <MoveTarget
                key={f.rel_path}
                label={f.name}
                title={f.rel_path}
                testId={`folder-move-target-${f.rel_path}`}
                indent={12 + (f.depth - 1) * 14}
                on={parent === f.rel_path}
                onPick={() => {
                  setParent(f.rel_path);
                  setError("");
                }}
              />
            ))}
          </div>
          <div className="modal-note">不能移动到自身或其子文件夹下；目标已存在同名文件夹时会被拦下。</div>
        </>
      ) : (
        <>
          <div className="fd-locate">
            <span className="fd-locate-label">位置</span>
            <span className="fd-locate-path ellipsis" data-testid="folder-ops-locate">
              {mode === "create" ? place(parent) : target}
            </span>
          </div>
          <label className="field">
            文件夹名
            <input
              ref={input}
              data-testid="folder-ops-input"
              aria-label="文件夹名"
              placeholder="例如：客户交付、2026-01 拍摄"
              value={name}
              spellCheck={false}
              onChange={(e) => {
                setName(e.target.value);
                setError("");
              }}
              onKeyDown={fieldKeys(() => void submit(), close)}
            />
          </label>
          <div className="modal-note">
            {"不能包含 / \\ : * ? "}&quot;{" < > |，不能以 . 开头；同级重名会被拦下。"}
          </div>
        </>
      )}
      {error && (
        <div className="modal-err" role="alert" data-testid="folder-ops-error">
          {error}
        </div>
      )}
    </Dialog>
  );
}

function MoveTarget(props: {
  label: string;
  title?: string;
  testId: string;
  indent: number;
  on: boolean;
  root?: boolean;
  onPick: () => void;
}) {
  return (
    <button
      type="button"
      role="option"
      aria-selected={props.on}
      className={props.on ? "fd-target on" : "fd-target"}
      style={{ paddingLeft: props.indent }}
      title={props.title ?? props.label}
      data-testid={props.testId}
      onClick={props.onPick}
    >
      <Icon name={props.root ? "layers" : "folder"} size={15} />
      <span className="fd-target-name ellipsis">{props.label}</span>
      {props.on && <Icon name="check" size={14} className="fd-target-check" />}
    </button>
  );
}
