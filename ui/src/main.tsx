// The page's entry: the stores exist once this module has run; then error capture, the mount and the start-up.
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./stores/appStore";
import { ErrorBoundary } from "./boot/ErrorBoundary";
import { installErrorCapture } from "./boot/fatal";
import { App, startApp } from "./App";

installErrorCapture();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
startApp();
