// Screen states, loaded only with --ui-shot=NAME: puts the page into one named state and leaves it
// there for a picture taken from outside. "drag-src" also reports where things are on the page and
// carries out the drop that a real mouse drag opens. When a state is set, the trace line
// "uiShot:done NAME seen|missing" tells the driver whether its telltale element is on screen.
import type { AssetRecord } from "../api/types";
import { traceMessage } from "../boot/startup";
import { api } from "../api/client";
import { appStore, type AppState } from "../stores/appStore";
import { byTestId, isShown, press, setFieldValue, sleep, textOf, waitUntil as waitFor } from "./steps";

const s = (): AppState => appStore.getState();
/** As long as a busy machine may need: the driver judges what the page reports, never a pause. */
const PATIENCE_MS = 60_000;
const waitUntil = (cond: () => unknown) => waitFor(cond, PATIENCE_MS);
const trace = (msg: string) => {
  api.uiTrace(msg).catch(() => {});
};

/** A made-up folder of no library, where the drop dialog's imports claim to come from. */
const OUTSIDE_DIR = "/nonexistent/corvel-shot-drop";

const firstFolder = () => s().folders[0];
const present = () => s().allAssets.filter((a) => !a.missing);
const parentOf = (rel: string) => (rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "");

function folderHoldingAssets(): string | undefined {
  const all = s().allAssets;
  return s().folders.find((f) => all.some((a) => a.rel_path.startsWith(`${f.rel_path}/`)))?.rel_path;
}

async function typeWhenShown(testId: string, text: string): Promise<void> {
  await waitUntil(() => byTestId(testId));
  const field = byTestId<HTMLInputElement>(testId);
  if (field) setFieldValue(field, text);
}

async function assetsView(pause = 400): Promise<void> {
  s().setView("assets");
  await s().setFilter({ type: "all" });
  await sleep(pause);
}

async function canvasView(): Promise<void> {
  s().setView("canvas");
  await sleep(900);
}

/** The first folder with sub-folders, else the first folder, as the filter. */
async function foldersState(): Promise<string> {
  s().setView("assets");
  const folder = s().folders.find((f) => f.has_children) ?? firstFolder();
  if (folder) await s().setFilter({ type: "folder", path: folder.rel_path });
  return folder?.rel_path ?? "";
}

function canvasMoveTarget() {
  return s().folders.find((f) => f.depth >= 1) ?? firstFolder();
}

function rectLine(what: string, el: Element | null): void {
  if (!el) return;
  const r = el.getBoundingClientRect();
  const x = Math.round(r.left + r.width / 2);
  const y = Math.round(r.top + r.height / 2);
  trace(`rect:${what}:${x},${y},${Math.round(r.width)},${Math.round(r.height)}`);
}

async function dragSource(): Promise<void> {
  await assetsView(0);
  s().setViewMode("grid");
  await waitUntil(() => document.querySelector(".asset-card[data-id]") && document.querySelector(".ft-row"));
  document.querySelector(".asset-card[data-id]")?.scrollIntoView({ block: "start" });
  await sleep(200);
  rectLine("card", document.querySelector(".asset-card[data-id]"));
  rectLine("folder", document.querySelector(".ft-row"));
  trace(`dpr:${window.devicePixelRatio || 1}:viewport:${window.innerWidth}x${window.innerHeight}`);

  let seen = s().dropState !== null;
  const stop = appStore.subscribe((state) => {
    const was = seen;
    seen = state.dropState !== null;
    if (was || !state.dropState) return;
    stop();
    const drop = state.dropState;
    trace(`dropstate:${drop.kind}:${drop.target}:${drop.count}:conflicts=${drop.conflicts.length}`);
    setTimeout(() => {
      rectLine("drop-submit", byTestId("drop-submit"));
      void s()
        .runDrop(drop.kind === "move" ? "move" : "copy", "both")
        .then((error) => trace(`dropdone:${error ?? "ok"}`));
    }, 800);
  });
}

type Step = () => Promise<void>;

const onCanvas = (el: Element | null) => (byTestId("canvas-title") ? el : null);

/** Each fixed state: its steps, and the element that shows it was reached. */
const STATES: Record<string, { run: Step; telltale: () => Element | null }> = {
  folders: {
    run: async () => void (await foldersState()),
    telltale: () => document.querySelector(".ft-row.active"),
  },
  "new-folder": {
    run: async () => {
      const folder = await foldersState();
      await sleep(250);
      s().openFolderOps({ mode: "create", target: folder });
      await typeWhenShown("folder-ops-input", "客户交付-2026");
    },
    telltale: () => byTestId("folder-ops-modal"),
  },
  "new-folder-dup": {
    run: async () => {
      s().openFolderOps({ mode: "create", target: "" });
      const name = firstFolder()?.name;
      if (name) await typeWhenShown("folder-ops-input", name);
      else await waitUntil(() => byTestId("folder-ops-input"));
      await sleep(150);
      byTestId("folder-ops-submit")?.click();
    },
    telltale: () => (textOf(byTestId("folder-ops-error")) !== "" ? byTestId("folder-ops-error") : null),
  },
  canvas: {
    run: async () => s().setView("canvas"),
    telltale: () => byTestId("canvas-title"),
  },
  "canvas-move": {
    run: async () => {
      await canvasView();
      const folder = canvasMoveTarget();
      s().openFolderOps({ mode: "move", target: folder?.rel_path ?? "" });
    },
    telltale: () => onCanvas(byTestId("folder-move-target-root")),
  },
  "canvas-rename": {
    run: async () => {
      await canvasView();
      const folder = canvasMoveTarget();
      s().openFolderOps({ mode: "rename", target: folder?.rel_path ?? "" });
      await typeWhenShown("folder-ops-input", `${folder?.name ?? "文件夹"}-已改名`);
    },
    telltale: () => onCanvas(byTestId("folder-ops-input")),
  },
  "canvas-home": {
    run: canvasView,
    telltale: () => byTestId("canvas-title"),
  },
  "canvas-help": {
    run: async () => {
      await canvasView();
      press(byTestId("canvas-help-toggle"), "canvas-help-toggle");
    },
    telltale: () => (isShown(byTestId("canvas-help")) ? byTestId("canvas-help") : null),
  },
  "drop-modal": {
    run: async () => {
      await assetsView();
      const target = folderHoldingAssets() ?? "";
      const names = present()
        .filter((a) => parentOf(a.rel_path) === target)
        .slice(0, 2)
        .map((a) => a.name);
      s().openDropState({ kind: "import", paths: names.map((n) => `${OUTSIDE_DIR}/${n}`), target });
    },
    telltale: () => byTestId("drop-modal"),
  },
  "drop-hover": {
    run: async () => {
      await assetsView();
      s().setSelected(s().allAssets.slice(0, 2).map((a) => a.id));
      const folder = folderHoldingAssets();
      if (folder !== undefined) s().setDropOver(folder);
    },
    telltale: () => document.querySelector(".ft-row.drop-over"),
  },
  "canvas-drop-hover": {
    run: async () => {
      await canvasView();
      const folder = firstFolder();
      if (folder) s().setDropOver(folder.rel_path);
    },
    telltale: () => document.querySelector(".vexa-node.drop-over"),
  },
  "name-rename": {
    run: async () => {
      await assetsView();
      const asset = present()[0];
      if (!asset) return;
      s().setDetailId(asset.id);
      s().openNamePrompt({ mode: "rename-asset", assetId: asset.id, initial: asset.name });
    },
    telltale: () => byTestId("name-modal"),
  },
  "name-newfile": {
    run: async () => {
      await assetsView();
      s().openNamePrompt({ mode: "create-file", parent: "" });
      await typeWhenShown("name-input", "会议记录.md");
    },
    telltale: () => byTestId("name-input"),
  },
  "drag-src": {
    run: dragSource,
    telltale: () => document.querySelector(".asset-card[data-id]"),
  },
};

async function focusExtension(ext: string): Promise<() => Element | null> {
  await assetsView(350);
  const asset: AssetRecord | undefined = present().find((a) => a.ext === ext);
  if (asset) {
    s().setDetailId(asset.id);
    await sleep(400);
    s().setSelected([asset.id]);
  }
  await sleep(1600);
  return () => {
    const name = document.querySelector(".detail-panel .dp-name");
    return asset && textOf(name) === asset.name ? name : null;
  };
}

export async function showState(name: string): Promise<void> {
  await waitUntil(() => s().ready);
  await sleep(500);
  let telltale: () => Element | null;
  if (name.startsWith("focus:")) {
    telltale = await focusExtension(name.slice("focus:".length));
  } else {
    const state = STATES[name];
    if (!state) {
      trace(traceMessage(`uiShot:unknown ${name}`));
      return;
    }
    try {
      await state.run();
    } catch (e) {
      console.warn("[corvel] screen state", name, e);
    }
    await sleep(300);
    telltale = state.telltale;
  }
  await waitUntil(telltale);
  trace(traceMessage(`uiShot:done ${name} ${telltale() ? "seen" : "missing"}`));
}
