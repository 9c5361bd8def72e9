// Shown until the store has booted; a failed boot stays here with its text and a way to try again.
import { useStore } from "zustand";
import { useApp, type AppState } from "../stores/appStore";
import { bootStatus } from "./startup";
import "./BootScreen.css";

const selectBootError = (s: AppState) => s.bootError;

export function BootScreen({ onRetry }: { onRetry: () => void }) {
  const error = useApp(selectBootError);
  const retrying = useStore(bootStatus, (s) => s.retrying);
  const failed = error !== null && !retrying;
  return (
    <div className={failed ? "boot-screen fail" : "boot-screen"}>
      <div className="boot-logo">✦</div>
      <div className="boot-text">{failed ? "无法打开本地索引" : "正在打开本地索引…"}</div>
      {failed && (
        <>
          <div className="boot-error" role="alert">
            {error}
          </div>
          <button type="button" className="btn primary boot-retry" onClick={onRetry}>
            重试
          </button>
        </>
      )}
    </div>
  );
}
