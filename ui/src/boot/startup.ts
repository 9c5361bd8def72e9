// The page's start-up sequence: boot the store, report, ask for the last update check, run the page
// switches, then the on-demand scripts the arguments ask for. Each step waits for the one before.
import { createStore } from "zustand/vanilla";
import { traceErrorText } from "../lib/errors";

export interface BootSnapshot {
  libraries: { name: string; asset_count: number }[];
  activeLibId: number | null;
  assets: number;
  folders: number;
}

export interface StartupDeps {
  trace(line: string): Promise<unknown>;
  boot(): Promise<unknown>;
  snapshot(): BootSnapshot;
  showToast(text: string): void;
  bootReport(): Promise<unknown>;
  updateLastCheck(): Promise<{ has_update?: boolean; latest?: string | null; install_error?: string } | null>;
  setUpdateAvailable(version: string): void;
  runSwitches(): Promise<unknown>;
  cliArgs(): Promise<string[]>;
  loadUiSelftest(): Promise<{ runUiSelftest(): Promise<unknown> }>;
  loadScreenStates(): Promise<{ showState(name: string): Promise<unknown> | unknown }>;
}

/** Whether the boot screen's retry is running (the failure itself is the store's `bootError`). */
export interface BootStatus {
  retrying: boolean;
}
export const bootStatus = createStore<BootStatus>()(() => ({ retrying: false }));

/** "[ISO time] line": the form every trace line of the page takes. */
export function traceMessage(line: string, now: Date = new Date()): string {
  return "[" + now.toISOString() + "] " + line;
}

export function bootOkLine(s: BootSnapshot): string {
  const libs = s.libraries.length ? s.libraries.map((l) => `${l.name}(${l.asset_count})`).join("|") : "none";
  const active = s.activeLibId === null || s.activeLibId === undefined ? "-" : String(s.activeLibId);
  return `boot:ok libraries=${libs} active=${active} assets=${s.assets} folders=${s.folders}`;
}

export const INSTALL_FAILED = "更新安装失败，仍在使用当前版本：";

/** Traces are sent and never waited for; a failing one is dropped silently. */
export function fireTrace(deps: Pick<StartupDeps, "trace">, line: string): void {
  try {
    deps.trace(line).catch(() => {});
  } catch {
    // dropped, like a rejected one
  }
}

/** Boots the store once; a failure is traced and toasted. */
export async function bootOnce(deps: StartupDeps): Promise<boolean> {
  try {
    await deps.boot();
    fireTrace(deps, bootOkLine(deps.snapshot()));
    return true;
  } catch (e) {
    const text = traceErrorText(e);
    fireTrace(deps, "boot:fail " + text);
    deps.showToast("初始化失败：" + text);
    return false;
  }
}

/** The boot screen's "try again": one more boot, never two at once. */
export async function retryBoot(deps: StartupDeps): Promise<void> {
  if (bootStatus.getState().retrying) return;
  bootStatus.setState({ retrying: true });
  fireTrace(deps, "boot:retry");
  try {
    await bootOnce(deps);
  } finally {
    bootStatus.setState({ retrying: false });
  }
}

export async function runStartup(deps: StartupDeps): Promise<void> {
  fireTrace(deps, "boot:start");
  await bootOnce(deps);
  try {
    await deps.bootReport();
  } catch {
    // the report is best effort
  }
  try {
    const last = await deps.updateLastCheck();
    if (last && last.has_update === true && typeof last.latest === "string" && last.latest !== "") {
      deps.setUpdateAvailable(last.latest);
    }
    // The program was started again by an installation that failed: say why.
    if (last && typeof last.install_error === "string" && last.install_error !== "") {
      fireTrace(deps, "update:install-failed " + last.install_error);
      deps.showToast(INSTALL_FAILED + last.install_error);
    }
  } catch {
    // no last check to show
  }
  fireTrace(deps, "bootReport:done");

  // A failing switch ends the sequence here and surfaces as an unhandled rejection.
  await deps.runSwitches();

  try {
    const args = await deps.cliArgs();
    fireTrace(deps, "cliArgs:" + args.join(","));
    if (args.includes("--ui-selftest")) {
      const selftest = await deps.loadUiSelftest();
      fireTrace(deps, "selftest:import-ok");
      await selftest.runUiSelftest();
    }
    const shot = args.find((a) => a.startsWith("--ui-shot="));
    if (shot !== undefined) {
      const states = await deps.loadScreenStates();
      await states.showState(shot.slice("--ui-shot=".length));
    }
  } catch (e) {
    fireTrace(deps, "selftest:error " + traceErrorText(e));
    console.error("ui-selftest failed to start", e);
  }
}
