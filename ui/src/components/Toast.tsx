// The toast: the outcome of the last action, with its undo when it has one.
import { useShallow } from "zustand/react/shallow";
import { appStore, useApp, type AppState } from "../stores/appStore";
import { Icon } from "./Icon";
import "./Toast.css";

const selectToast = (s: AppState) => ({ toast: s.toast, undo: s.undoAction });

export function Toast() {
  const { toast, undo } = useApp(useShallow(selectToast));
  if (toast === null || toast === undefined) return null;
  return (
    <div className={undo ? "toast has-undo" : "toast"} role="status" key={toast}>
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
