// The folder picker for adding a library; the shell's dialog module is loaded on first use.
import { appStore } from "../stores/appStore";
import { errorText } from "../lib/errors";

export async function pickLibraryFolder(): Promise<string | null> {
  const { open } = await import("../shell/shell");
  const picked = await open({ directory: true, multiple: false, title: "选择素材文件夹（只读索引，不会改动其中任何文件）" });
  return typeof picked === "string" ? picked : null;
}

/** Picks a folder and adds it as a library, scanned; busy is set while it is added, failures are toasts. */
export async function importLibraryFolder(setBusy: (busy: boolean) => void): Promise<void> {
  let path: string | null;
  try {
    path = await pickLibraryFolder();
  } catch (e) {
    appStore.getState().showToast(errorText(e));
    return;
  }
  if (!path) return;
  setBusy(true);
  try {
    await appStore.getState().addLibraryAndScan(path);
  } catch (e) {
    appStore.getState().showToast(errorText(e));
  } finally {
    setBusy(false);
  }
}
