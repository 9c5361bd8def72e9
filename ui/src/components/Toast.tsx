// The toast: the outcome of the last action, with its undo when it has one.
import { useLayoutEffect, useRef } from "react";
import { useShallow } from "zustand/react/shallow";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { Icon } from "./Icon";
import { toastBottom } from "./toastPlace";
import "./Toast.css";

const selectToast = (s: AppState) => ({ toast: s.toast, undo: s.undoAction });

// What a toast must not cover: the batch bar and pop-over, a dialog, the confirm box.
const OBSTACLES = ".batch-bar, .batch-pop, .modal, .confirm-box";

export function Toast() {
  const { toast, undo } = useApp(useShallow(selectToast));
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    // Measured at the place the stylesheet gives it, then moved only when that lies over something.
    node.style.top = node.style.bottom = "";
    const own = node.getBoundingClientRect();
    const obstacles = Array.from(document.querySelectorAll(OBSTACLES), (o) => o.getBoundingClientRect());
    const natural = window.innerHeight - own.bottom;
    const bottom = toastBottom(own, obstacles, window.innerHeight, natural);
    if (bottom === null) {
      node.style.top = "16px";
      node.style.bottom = "auto";
    } else if (bottom !== natural) {
      node.style.bottom = `${bottom}px`;
    }
  }, [toast, undo]);
  if (toast === null || toast === undefined) return null;
  return (
    <div
      ref={el}
      className={undo ? "toast has-undo" : "toast"}
      role="status"
      key={toast}
    >
      <span className="toast-msg">{toast}</span>
      {undo && (
        <button type="button" className="toast-undo" title="撤销上一步操作" onClick={() => void appStore.getState().runUndo()}>
          <Icon name="undo" size={13} />
          {undo.label}
        </button>
      )}
    </div>
  );
}
