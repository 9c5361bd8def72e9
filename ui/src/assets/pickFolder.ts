// The folder picker for adding a library; the shell's dialog module is loaded on first use.

export async function pickLibraryFolder(): Promise<string | null> {
  const { open } = await import("../shell/shell");
  const picked = await open({ directory: true, multiple: false, title: "选择素材文件夹（只读索引，不会改动其中任何文件）" });
  return typeof picked === "string" ? picked : null;
}
