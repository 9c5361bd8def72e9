// The page's entry: the stores exist once this module has run; then error capture, then the mount.
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { api } from "./api/client";
import { invoke } from "./shell/shell";
import { appStore } from "./stores/appStore";
import { ErrorBoundary } from "./boot/ErrorBoundary";
import { installErrorCapture } from "./boot/fatal";
import { App } from "./App";

// The on-demand scripts import these from here rather than bundling second copies.
export { api, appStore, invoke };

installErrorCapture();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
