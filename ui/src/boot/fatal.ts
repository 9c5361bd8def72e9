// Capture of uncaught errors: each one is reported to the back end and added to an overlay over the page.
import { invoke } from "../shell/shell";

const OVERLAY_ID = "fatal-overlay";

/** The look the overlay and the error boundary's page share. */
export const FATAL_STYLE = {
  position: "fixed",
  inset: "0",
  zIndex: "9999",
  background: "#fff",
  color: "#b91c1c",
  padding: "20px",
  whiteSpace: "pre-wrap",
  font: '12px "DejaVu Sans Mono", monospace',
  overflow: "auto",
  margin: "0",
} as const;

/** Sends an error report without waiting; a failing report is dropped so it cannot cause another. */
export function reportClientError(message: string, stack: string): void {
  try {
    invoke("log_client_error", { message, stack }).catch(() => {});
  } catch {
    // the bridge itself is missing: nothing to report to
  }
}

function overlay(): HTMLPreElement {
  let el = document.getElementById(OVERLAY_ID) as HTMLPreElement | null;
  if (!el) {
    el = document.createElement("pre");
    el.id = OVERLAY_ID;
    Object.assign(el.style, FATAL_STYLE);
    document.body.appendChild(el);
  }
  return el;
}

/** Adds one entry to the overlay, always as text. */
export function showFatal(entry: string): void {
  const el = overlay();
  el.textContent = (el.textContent ?? "") + "\n" + entry;
}

function stackOf(value: unknown): string {
  return value instanceof Error && typeof value.stack === "string" ? value.stack : "";
}

/** Installs the two window-wide listeners; they stay for the page's life. */
export function installErrorCapture(): void {
  window.addEventListener("error", (event: ErrorEvent) => {
    const message = event.message;
    const stack = stackOf(event.error);
    reportClientError(message, stack);
    showFatal(message + "\n" + stack);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const reason = String(event.reason);
    const stack = stackOf(event.reason);
    reportClientError("UnhandledRejection: " + reason, stack);
    showFatal("UnhandledRejection: " + reason + "\n" + stack);
  });
}
