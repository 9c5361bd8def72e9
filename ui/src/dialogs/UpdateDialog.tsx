// The update dialog: check, notes, download with progress and cancel, install. Mounted for the whole
// life of the main screen so the updater's events reach the store even while it is closed.
import { useEffect } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { onUpdateAvailable, onUpdateDone, onUpdateProgress } from "../api/events";
import { Dialog } from "../components/Dialog";
import { formatBytes } from "../lib/format";
import { assetSize, OWN_VERSION, progressText, updateStore, type UpdateState } from "../stores/updateStore";
import "./UpdateDialog.css";

const selectDialog = (s: UpdateState) => ({
  open: s.open,
  phase: s.phase,
  check: s.check,
  message: s.message,
  progress: s.progress,
  pkg: s.pkg,
  notesExpanded: s.notesExpanded,
});

const NOTES_SHOWN = 2;

function useUpdateEvents() {
  useEffect(() => {
    const st = () => updateStore.getState();
    const subs = [
      onUpdateProgress((p) => st().onProgress(p)),
      onUpdateDone((p) => st().onDone(p)),
      onUpdateAvailable((c) => st().onAvailable(c)),
    ];
    return () => {
      for (const sub of subs) void sub.then((release) => release()).catch(() => {});
    };
  }, []);
}

function ErrorBox({ text }: { text: string }) {
  return text ? <div className="update-err-box">{text}</div> : null;
}

export function UpdateDialog() {
  useUpdateEvents();
  const { open, phase, check, message, progress, pkg, notesExpanded } = useStore(updateStore, useShallow(selectDialog));
  if (!open) return null;

  const st = updateStore.getState();
  const current = check?.current || OWN_VERSION;
  const latest = check?.latest ?? "";
  const notes = check?.notes ?? [];
  const shownNotes = notesExpanded ? notes : notes.slice(0, NOTES_SHOWN);
  const size = assetSize(check);
  const percent = typeof progress?.percent === "number" ? progress.percent : 0;
  const installing = phase === "installing";
  const recheck = (
    <>
      <button type="button" className="btn ghost" onClick={st.closeModal}>
        关闭
      </button>
      <button type="button" className="btn primary" onClick={() => void st.runCheck()}>
        重新检查
      </button>
    </>
  );
  const later = (
    <button type="button" className="btn ghost" onClick={st.closeModal}>
      稍后
    </button>
  );

  let body;
  let foot = null;
  switch (phase) {
    case "checking":
      body = (
        <div className="update-status">
          <span className="update-spinner" />
          正在检查更新…
        </div>
      );
      break;
    case "latest":
      body = <div className="update-status ok">已是最新版本。</div>;
      foot = recheck;
      break;
    case "available":
      body = (
        <>
          <div className="update-version">
            新版本 <b>{latest}</b>
          </div>
          {(check?.released || size > 0) && (
            <div className="update-meta">
              {[check?.released, size > 0 ? formatBytes(size) : ""].filter(Boolean).join(" · ")}
            </div>
          )}
          {notes.length > 0 && (
            <ul className="update-notes">
              {shownNotes.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          )}
          {notes.length > NOTES_SHOWN && (
            <button type="button" className="mini-link update-more" onClick={st.toggleNotes}>
              {notesExpanded ? "收起" : `更多说明（${notes.length - NOTES_SHOWN}）`}
            </button>
          )}
          <ErrorBox text={message} />
        </>
      );
      foot = (
        <>
          {later}
          <button type="button" className="btn primary" onClick={() => void st.download()}>
            下载更新
          </button>
        </>
      );
      break;
    case "downloading":
      body = (
        <>
          <div className="update-status">正在下载 {latest}…</div>
          <div
            className="update-progress"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div className="update-progress-fill" style={{ width: `${Math.max(2, Math.min(100, percent))}%` }} />
          </div>
          <div className="update-progress-text tnum">{progressText(progress, formatBytes)}</div>
        </>
      );
      foot = (
        <button type="button" className="btn ghost" onClick={() => void st.cancel()}>
          取消下载
        </button>
      );
      break;
    case "downloaded":
      body = (
        <>
          <div className="update-status ok">下载完成，校验通过。重启后完成更新。</div>
          {pkg && pkg.size > 0 && <div className="update-meta">{formatBytes(pkg.size)}</div>}
          <div className="modal-note">数据与素材库不受影响，安装失败会自动保留旧版本。</div>
          <ErrorBox text={message} />
        </>
      );
      foot = (
        <>
          {later}
          <button type="button" className="btn primary" onClick={() => void st.install()}>
            重启并安装
          </button>
        </>
      );
      break;
    case "installing":
      body = (
        <>
          <div className="update-status">正在安装并重启…</div>
          <div className="update-progress indeterminate" role="progressbar">
            <div className="update-progress-fill" />
          </div>
        </>
      );
      break;
    case "error":
      body = (
        <>
          <div className="update-err-box">{message || "检查更新失败"}</div>
          <div className="modal-note">当前版本 {current} 可正常使用。</div>
        </>
      );
      foot = recheck;
      break;
  }

  return (
    <Dialog
      className="update-modal"
      testId="update-modal"
      title="软件更新"
      subtitle={`当前版本 ${current}${latest && phase !== "latest" ? ` · 最新 ${latest}` : ""}`}
      icon="download"
      onClose={st.closeModal}
      closeDisabled={installing}
      foot={foot}
    >
      {body}
    </Dialog>
  );
}
