// The one two-button confirmation of the page, opened through the store's askConfirm.
import { useEffect, useRef, useState } from "react";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { Icon } from "./Icon";
import "./Dialog.css";
import "./ConfirmBox.css";

const selectConfirm = (s: AppState) => s.confirmState;

/** The text of a failure as the back end gave it. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function ConfirmBox() {
  const request = useApp(selectConfirm);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);

  useEffect(() => {
    if (!request) {
      running.current = false;
      setBusy(false);
    }
  }, [request]);

  if (!request) return null;
  const close = () => {
    if (!running.current) appStore.getState().closeConfirm();
  };
  const confirm = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await request.onConfirm();
    } catch (e) {
      // The caller reports its outcome; a failure it let through still reaches the user.
      appStore.getState().showToast(failureText(e));
    } finally {
      running.current = false;
      setBusy(false);
      appStore.getState().closeConfirm();
    }
  };
  const danger = request.danger === true;

  return (
    <div
      className="modal-mask confirm-mask"
      role="alertdialog"
      aria-modal="true"
      aria-label={request.title}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div className={danger ? "confirm-box danger" : "confirm-box"}>
        <div className="confirm-head">
          <span className="confirm-ic">
            <Icon name="alert" size={18} />
          </span>
          <div className="confirm-texts">
            <div className="confirm-title">{request.title}</div>
            <div className="confirm-body">{request.body}</div>
          </div>
          <button
            type="button"
            className="btn ghost icon-only sm confirm-close"
            aria-label="关闭"
            title="关闭"
            disabled={busy}
            onClick={close}
          >
            <Icon name="close" size={14} />
          </button>
        </div>
        {request.detail && <div className="confirm-detail">{request.detail}</div>}
        <div className="confirm-foot">
          <button type="button" className="btn ghost" disabled={busy} onClick={close}>
            取消
          </button>
          <button
            type="button"
            className={danger ? "btn danger-solid confirm-ok" : "btn primary confirm-ok"}
            disabled={busy}
            onClick={confirm}
          >
            {busy ? "处理中…" : request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
