// Screen-state previews, loaded only with --ui-shot=NAME.
import { api } from "../main";

export async function showState(name: string): Promise<void> {
  console.warn("[corvel] unknown screen state:", name);
  api.uiTrace(`[${new Date().toISOString()}] uiShot:unknown ${name}`).catch(() => {});
}
