// The drop dialog: outside files imported into a folder by copy or move, or assets moved to a
// folder, with the choice of what to do with names the folder already has.
import { useEffect, useRef, useState } from "react";
import { appStore, useApp, type AppState } from "../stores/appStore";
import type { ConflictMode, ImportMode } from "../api/types";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { rootLabel, selectLibraryName } from "./place";
import "./FileDialogs.css";

const selectDrop = (s: AppState) => s.dropState;

const conflictChoices: { mode: ConflictMode; label: string; hint: string }[] = [
  { mode: "both", label: "保留两者", hint: "同名项自动加序号（如「文件 2」），两份都保留" },
  { mode: "replace", label: "替换", hint: "目标同名项会被新文件替换" },
  { mode: "cancel", label: "取消", hint: "遇到同名项就跳过，原文件不动" },
];

/** The names joined for a line of text: the first three, then " 等". */
export function firstNames(names: readonly string[], max = 3): string {
  return names.slice(0, max).join("、") + (names.length > max ? " 等" : "");
}

export function DropDialog() {
  const drop = useApp(selectDrop);
  const libName = useApp(selectLibraryName);
  const [mode, setMode] = useState<ImportMode>("copy");
  const [conflict, setConflict] = useState<ConflictMode>("both");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const running = useRef(false);
  const submitButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!drop) return;
    setMode(drop.kind === "move" ? "move" : "copy");
    setConflict("both");
    setBusy(false);
    setError("");
    running.current = false;
    // The submit is the default button: Enter carries the drop out as offered.
    const timer = setTimeout(() => submitButton.current?.focus(), 30);
    return () => clearTimeout(timer);
  }, [drop]);

  if (!drop) return null;
  const isImport = drop.kind === "import";
  const conflicts = drop.conflicts;
  const close = () => {
    if (!running.current) appStore.getState().closeDropState();
  };
  const effectiveConflict: ConflictMode = conflicts.length > 0 ? conflict : "both";

  const run = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError("");
    const answer = await appStore.getState().runDrop(mode, effectiveConflict);
    running.current = false;
    setBusy(false);
    if (answer) setError(answer);
  };

  const submit = () => {
    if (running.current) return;
    if (effectiveConflict !== "replace") {
      void run();
      return;
    }
    // Replacing removes the files already there for good: the one outright deletion of the page.
    appStore.getState().askConfirm({
      title: "替换同名项",
      body: `确认用拖入的项替换目标里的 ${conflicts.length} 个同名项？`,
      detail: `将被替换并删除：${conflicts.join("、")}。被替换的文件不会进入回收站，此操作不可撤销。`,
      confirmLabel: "确认替换",
      danger: true,
      onConfirm: run,
    });
  };

  const title = `${isImport ? "拖入素材库" : "移动到文件夹"} · ${drop.count} 项`;
  const subtitle = `目标「${drop.target || rootLabel(libName)}」${isImport ? " · 默认复制，不覆盖原文件" : ""}`;
  let note = "磁盘真实移动 · 标签与画布位置随迁";
  if (isImport) note = mode === "copy" ? "源文件保持不动" : "源文件移动到目标位置";
  const hint = conflictChoices.find((c) => c.mode === conflict)?.hint ?? "";

  return (
    <Dialog
      className="drop-modal"
      title={title}
      subtitle={subtitle}
      icon={isImport ? "download" : "folder"}
      onClose={close}
      closeDisabled={busy}
      testId="drop-modal"
      maskTestId="drop-mask"
      attrs={{ "data-kind": drop.kind }}
      foot={
        <>
          <div className="fd-foot-note ellipsis">{note}</div>
          <button type="button" className="btn ghost" disabled={busy} onClick={close}>
            取消
          </button>
          <button
            ref={submitButton}
            type="button"
            className="btn primary"
            data-testid="drop-submit"
            disabled={busy}
            onClick={submit}
          >
            {busy ? "处理中…" : isImport && mode === "copy" ? "复制到此处" : "移动到此处"}
          </button>
        </>
      }
    >
      {isImport && (
        <div className="fd-row">
          <span className="fd-row-label">方式</span>
          <div className="fd-choices" role="radiogroup" aria-label="导入方式">
            <Choice on={mode === "copy"} testId="drop-mode-copy" label="复制导入" onPick={() => setMode("copy")} />
            <Choice on={mode === "move"} testId="drop-mode-move" label="移动导入" onPick={() => setMode("move")} />
          </div>
        </div>
      )}
      {conflicts.length > 0 && (
        <div className="fd-conflicts">
          <div className="fd-conflict-line">
            目标已有同名 {conflicts.length} 项：<b>{firstNames(conflicts)}</b>
          </div>
          <div className="fd-choices" role="radiogroup" aria-label="重名冲突处理">
            {conflictChoices.map((c) => (
              <Choice
                key={c.mode}
                on={conflict === c.mode}
                danger={c.mode === "replace"}
                testId={`drop-conflict-${c.mode}`}
                label={c.label}
                onPick={() => {
                  setConflict(c.mode);
                  setError("");
                }}
              />
            ))}
          </div>
          <div className="modal-note">{hint}</div>
        </div>
      )}
      {error && (
        <div className="modal-err" role="alert" data-testid="drop-error">
          {error}
        </div>
      )}
    </Dialog>
  );
}

function Choice(props: { on: boolean; danger?: boolean; testId: string; label: string; onPick: () => void }) {
  let cls = "fd-choice";
  if (props.danger) cls += " danger";
  if (props.on) cls += " on";
  return (
    <button
      type="button"
      role="radio"
      aria-checked={props.on}
      className={cls}
      data-testid={props.testId}
      onClick={props.onPick}
    >
      {props.on && <Icon name="check" size={13} />}
      {props.label}
    </button>
  );
}
