// Subscriptions to the updater's events; handlers get the payload alone.

import { listen, type UnlistenFn } from "../shell/shell";
import type { CheckResult, UpdateDone, UpdateProgress } from "./types";

function subscribe<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, (e) => handler(e.payload));
}

export const onUpdateProgress = (handler: (p: UpdateProgress) => void) => subscribe("update-progress", handler);
export const onUpdateDone = (handler: (p: UpdateDone) => void) => subscribe("update-done", handler);
export const onUpdateAvailable = (handler: (p: CheckResult) => void) => subscribe("update-available", handler);
