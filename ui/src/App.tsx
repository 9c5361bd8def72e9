// The boot screen until the store is ready, then the frame: top bar, main view, and every overlay.
// Overlays are always mounted and draw nothing until their state in a store opens them; their order
// here is their stacking order within one layer.
import { useEffect } from "react";
import { api } from "./api/client";
import { appStore, useApp, type AppState } from "./stores/appStore";
import { updateStore } from "./stores/updateStore";
import { runPageSwitches } from "./switches";
import { BootScreen } from "./boot/BootScreen";
import { loadScreenStates, loadUiSelftest } from "./selftest/chunks";
import { retryBoot, runStartup, traceMessage, type StartupDeps } from "./boot/startup";
import { ConfirmBox } from "./components/ConfirmBox";
import { Lightbox } from "./detail/Lightbox";
import { Toast } from "./components/Toast";
import { TopBar } from "./topbar/TopBar";
import { AssetsView } from "./assets/AssetsView";
import { handleDragEvent } from "./drop/rules";
import { subscribeDragIn } from "./shell/dragIn";
import { DropDialog } from "./dialogs/DropDialog";
import { FolderOpsDialog } from "./dialogs/FolderOpsDialog";
import { NamePromptDialog } from "./dialogs/NamePromptDialog";
import { TagManagerDialog } from "./dialogs/TagManagerDialog";
import { CleanupPlanDialog } from "./dialogs/CleanupPlanDialog";
import { DuplicatesDialog } from "./dialogs/DuplicatesDialog";
import { PerfDialog } from "./dialogs/PerfDialog";
import { UpdateDialog } from "./dialogs/UpdateDialog";
import { CanvasView } from "./canvas/CanvasView";

const startupDeps: StartupDeps = {
  trace: (line) => api.uiTrace(traceMessage(line)),
  boot: () => appStore.getState().boot(),
  snapshot: () => {
    const s = appStore.getState();
    return { libraries: s.libraries, activeLibId: s.activeLibId, assets: s.allAssets.length, folders: s.folders.length };
  },
  showToast: (text) => appStore.getState().showToast(text),
  bootReport: () => api.bootReport(),
  updateLastCheck: () => api.updateLastCheck(),
  setUpdateAvailable: (version) => updateStore.getState().setAvailable(version),
  runSwitches: () => runPageSwitches(),
  cliArgs: () => api.cliArgs(),
  loadUiSelftest,
  loadScreenStates,
};


let started = false;

/** Starts the page's start-up sequence, once per page load. Called as the page mounts rather than
 * from an effect, which waits for the boot screen's first frame: the back end is already reading
 * while that frame is drawn. */
export function startApp(): void {
  if (started) return;
  started = true;
  void runStartup(startupDeps);
}

const selectReady = (s: AppState) => s.ready;
const selectView = (s: AppState) => s.view;

function Frame() {
  const view = useApp(selectView);
  return (
    <div className="app">
      <TopBar />
      <div className="app-body">
        {view === "canvas" ? <CanvasView /> : <AssetsView />}
      </div>
      <Lightbox />
      <TagManagerDialog />
      <DuplicatesDialog />
      <CleanupPlanDialog />
      <PerfDialog />
      <FolderOpsDialog />
      <NamePromptDialog />
      <DropDialog />
      <ConfirmBox />
      <UpdateDialog />
      <Toast />
    </div>
  );
}

export function App() {
  const ready = useApp(selectReady);

  useEffect(() => {
    let release: (() => void) | null = null;
    let gone = false;
    subscribeDragIn((event) => handleDragEvent(event, appStore))
      .catch(() => () => {})
      .then((unlisten) => {
        if (gone) unlisten();
        else release = unlisten;
      });
    return () => {
      gone = true;
      release?.();
    };
  }, []);

  if (!ready) return <BootScreen onRetry={() => void retryBoot(startupDeps)} />;
  return <Frame />;
}
