import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AssetRecord } from "../src/api/types";
import { createAppStore, type AppStore } from "../src/stores/appStore";
import { dropConflicts } from "../src/drop/rules";
import { shownAssets } from "../src/stores/filtering";
import { createPrefsStore, type PrefsStore } from "../src/stores/prefsStore";
import { asset, deferred, installFakeApi, library, memoryStorage, removeFakeApi, tag } from "./fakeApi";

let fake: ReturnType<typeof installFakeApi>;
let prefs: PrefsStore;
let store: AppStore;
const s = () => store.getState();

function start(seed: Parameters<typeof installFakeApi>[0] = {}) {
  fake = installFakeApi(seed);
  prefs = createPrefsStore(memoryStorage());
  store = createAppStore(prefs);
}

beforeEach(() => start());
afterEach(() => {
  removeFakeApi();
  vi.useRealTimers();
});

describe("boot and reload", () => {
  it("loads the active library's data in order and becomes ready", async () => {
    start({
      libraries: [library(1, "一"), library(2, "二", true)],
      assets: { 2: [asset("a", { library_id: 2 })] },
      folders: { 2: [{ rel_path: "x", name: "x", depth: 1, has_children: false }] },
    });
    await s().boot();
    expect(fake.names()).toEqual([
      "app_info",
      "list_libraries",
      "ensure_video_durations",
      "query_assets",
      "list_tags",
      "list_smart_folders",
      "get_canvas_state",
      "list_folders",
      // The reload brings the libraries' counts along, which every change of assets moves.
      "list_libraries",
    ]);
    expect(fake.callsOf("query_assets")[0].args).toEqual({ libraryId: 2, rules: null });
    expect(s()).toMatchObject({ ready: true, activeLibId: 2, bootError: null });
    expect(s().assets.map((a) => a.id)).toEqual(["a"]);
    expect(s().folders).toHaveLength(1);
  });

  it("with no library becomes ready without loading anything", async () => {
    start({ libraries: [] });
    await s().boot();
    expect(fake.names()).toEqual(["app_info", "list_libraries"]);
    expect(s()).toMatchObject({ ready: true, activeLibId: null });
  });

  it("keeps a failed boot's text for the boot screen and stays not ready", async () => {
    fake.handlers.list_libraries = () => {
      throw "database is locked";
    };
    await expect(s().boot()).rejects.toBe("database is locked");
    expect(s()).toMatchObject({ ready: false, bootError: "database is locked" });
  });

  it("asks for video durations once per library, also when that failed", async () => {
    fake.handlers.ensure_video_durations = () => {
      throw "boom";
    };
    await s().boot();
    await s().refreshActive();
    expect(fake.callsOf("ensure_video_durations")).toHaveLength(1);
    expect(s().durationsChecked).toEqual({ 1: true });
  });

  it("drops a reload whose library stopped being active before it answered", async () => {
    start({
      libraries: [library(1, "一", true), library(2, "二")],
      assets: { 1: [asset("old")], 2: [asset("new", { library_id: 2 })] },
    });
    await s().boot();
    const slow = deferred<AssetRecord[]>();
    fake.handlers.query_assets = (a) => (a.libraryId === 1 ? slow.promise : fake.db.assets[2]);
    const stale = s().refreshActive();
    await s().selectLibrary(2);
    slow.resolve([asset("stale")]);
    await stale;
    expect(s().activeLibId).toBe(2);
    expect(s().allAssets.map((a) => a.id)).toEqual(["new"]);
  });

  it("shows a failed library switch as a toast and keeps the library", async () => {
    await s().boot();
    await s().selectLibrary(9);
    expect(s().activeLibId).toBe(1);
    expect(s().toast).toBe("library not found");
  });
});

describe("recompute", () => {
  const search = (query: string) => ({ type: "search" as const, query, kinds: [], tagIds: [] });

  beforeEach(async () => {
    start({ assets: { 1: [asset("a", { name: "细节.png", mtime: 2 }), asset("b", { name: "b.png", mtime: 1 })] } });
    await s().boot();
    fake.clear();
  });

  it("applies only the answer of the latest search", async () => {
    const first = deferred();
    const second = deferred();
    const pending = [first, second];
    fake.handlers.search_assets = () => pending.shift()!.promise;
    const a = s().setFilter(search("x"));
    const b = s().setFilter(search("细"));
    second.resolve({ assets: [asset("a")], total: 1, elapsed_ms: 2 });
    await b;
    first.resolve({ assets: [asset("zzz")], total: 9, elapsed_ms: 1 });
    await a;
    expect(s().assets.map((x) => x.id)).toEqual(["a"]);
    expect(s().searchMeta).toEqual({ elapsedMs: 2, total: 1 });
  });

  it("lets a local filter make a search still in flight stale, failure included", async () => {
    const slow = deferred();
    fake.handlers.search_assets = () => slow.promise;
    const a = s().setFilter(search("x"));
    await s().setFilter({ type: "kind", kind: "image" });
    slow.reject("busy");
    await a;
    expect(s().assets).toHaveLength(2);
    expect(s().toast).toBeNull();
  });

  it("shows every asset without asking when the search is blank", async () => {
    await s().setFilter({ type: "search", query: "  ", kinds: [], tagIds: [] });
    expect(fake.names()).toEqual([]);
    expect(s().assets.map((x) => x.id)).toEqual(["a", "b"]);
  });

  it("reports a failed search as a toast with an empty list", async () => {
    fake.handlers.search_assets = () => {
      throw "database is locked";
    };
    await s().setFilter(search("x"));
    expect(s().assets).toEqual([]);
    expect(s().toast).toBe("搜索失败：database is locked");
  });

  it.each([
    ["missing", []],
    ["disabled", [{ id: "sf", name: "n", icon: null, rules_json: "{}", enabled: false, created_at: 0, updated_at: 0 }]],
  ])("shows nothing for a %s smart folder without asking", async (_, folders) => {
    store.setState({ smartFolders: folders });
    await s().setFilter({ type: "smart", smartId: "sf" });
    expect(s().assets).toEqual([]);
    expect(fake.names()).toEqual([]);
  });

  it("sends a smart folder's rules with the current sort", async () => {
    store.setState({
      smartFolders: [
        { id: "sf", name: "n", icon: null, rules_json: '{"match":"all","rules":[]}', enabled: true, created_at: 0, updated_at: 0 },
      ],
      sort: { field: "name", dir: "asc" },
    });
    await s().setFilter({ type: "smart", smartId: "sf" });
    expect(fake.callsOf("query_assets")[0].args).toEqual({
      libraryId: 1,
      rules: { match: "all", rules: [], sort: { field: "name", dir: "asc" } },
    });
  });

  it("does nothing without a library", async () => {
    store.setState({ activeLibId: null, assets: [] });
    await s().recompute();
    expect(s().assets).toEqual([]);
    expect(await s().scanActive()).toBeNull();
    expect(await s().createFolder("", "x")).toBe("请先选择素材库");
    expect(fake.names()).toEqual([]);
  });
});

describe("local sort", () => {
  const list = [
    asset("c3", { name: "乙.png", size: 5, kind: "video", mtime: 7 }),
    asset("a1", { name: "甲.png", size: 5, kind: "image", mtime: 7 }),
    asset("b2", { name: "丙.png", size: 9, kind: "image", mtime: 3 }),
  ];
  it.each([
    ["mtime", "desc", ["c3", "a1", "b2"]],
    ["mtime", "asc", ["b2", "a1", "c3"]],
    ["size", "asc", ["a1", "c3", "b2"]],
    ["size", "desc", ["b2", "c3", "a1"]],
    ["kind", "asc", ["a1", "b2", "c3"]],
    ["name", "asc", ["b2", "a1", "c3"]],
    ["unknown", "asc", ["b2", "a1", "c3"]],
  ])("by %s %s, ties by id reversed with the rest", (field, dir, ids) => {
    expect(shownAssets(list, { type: "all" }, { field, dir }).map((a) => a.id)).toEqual(ids);
  });

  it("breaks ties between catalogue ids that share a long prefix", () => {
    const ties = [asset("0123456789abcf"), asset("0123456789abce"), asset("0023456789abcd")];
    expect(shownAssets(ties, { type: "all" }, { field: "mtime", dir: "asc" }).map((a) => a.id)).toEqual([
      "0023456789abcd",
      "0123456789abce",
      "0123456789abcf",
    ]);
  });

  it("breaks ties between non-hex ids by collation", () => {
    const ties = [asset("B"), asset("a"), asset("c")];
    expect(shownAssets(ties, { type: "all" }, { field: "size", dir: "asc" }).map((a) => a.id)).toEqual(["a", "B", "c"]);
  });
});

describe("drop conflicts", () => {
  const all = [
    asset("1", { name: "x.png", rel_path: "in/x.png" }),
    asset("2", { name: "y.png", rel_path: "in/sub/y.png" }),
    asset("3", { name: "z.png", rel_path: "in/z.png", missing: true }),
    asset("4", { name: "w.png", rel_path: "w.png" }),
  ];
  it.each([
    ["an import into a folder", { kind: "import", paths: ["/o/x.png", "/o/y.png", "/p/x.png"], target: "in" }, ["x.png"], 3],
    ["an import of a missing file's name", { kind: "import", paths: ["/o/z.png/"], target: "in" }, [], 1],
    ["an import into the root", { kind: "import", paths: ["/o/w.png"], target: "" }, ["w.png"], 1],
    ["a move by asset names", { kind: "move", assetIds: ["4", "nope"], target: "" }, ["w.png"], 2],
  ] as const)("%s", (_, request, conflicts, count) => {
    expect(dropConflicts(request as never, all)).toMatchObject({ conflicts, count });
  });
});

describe("tags with undo", () => {
  const T = tag("t1", "精选");
  beforeEach(async () => {
    start({ tags: [T], assets: { 1: [asset("a", { tags: [T] }), asset("b")] } });
    await s().boot();
    fake.clear();
  });

  it("undoes a batch add only on the assets that did not carry the tag", async () => {
    await s().batchSetTag("t1", ["a", "b"], true);
    expect(s().toast).toBe("已为 2 个素材添加标签「精选」");
    await s().runUndo();
    const removes = fake.callsOf("set_asset_tags").filter((c) => c.args.add === false);
    expect(removes.map((c) => c.args.assetIds)).toEqual([["b"]]);
    expect(s().allAssets.find((x) => x.id === "a")!.tags.map((t) => t.id)).toEqual(["t1"]);
    expect(s().toast).toBe("已撤销：移除了标签「精选」");
  });

  it("undoes a removal only on the assets that carried the tag", async () => {
    await s().batchSetTag("t1", ["a", "b"], false);
    await s().runUndo();
    const adds = fake.callsOf("set_asset_tags").filter((c) => c.args.add === true);
    expect(adds.map((c) => c.args.assetIds)).toEqual([["a"]]);
    expect(s().toast).toBe("已撤销：恢复了标签「精选」");
  });

  it("creates a missing tag with no colour before adding it", async () => {
    await expect(s().addTagToAssets(" 新 ", ["b"])).resolves.toBe(true);
    expect(fake.callsOf("create_tag")[0].args).toEqual({ name: "新", color: null });
    expect(s().toast).toBe("已为 1 个素材添加标签「新」");
  });

  it("answers a failed addition so the caller keeps the typed name", async () => {
    fake.handlers.set_asset_tags = () => {
      throw "database is locked";
    };
    await expect(s().addTagToAssets("精选", ["b"])).resolves.toBe(false);
    expect(s().toast).toBe("database is locked");
    await expect(s().addTagToAssets("  ", ["b"])).resolves.toBe(false);
  });

  it("shows a refused assignment as a toast", async () => {
    fake.handlers.set_asset_tags = () => {
      throw "database is locked";
    };
    await expect(s().batchSetTag("t1", ["b"], true)).resolves.toBeUndefined();
    expect(s().toast).toBe("database is locked");
  });
});

describe("toasts", () => {
  it("replaces the toast and gives each its own time, longer with an undo", () => {
    vi.useFakeTimers();
    s().showToast("一");
    vi.advanceTimersByTime(4000);
    s().showToast("二", { label: "撤销", run: () => undefined });
    vi.advanceTimersByTime(4200);
    expect(s().toast).toBe("二");
    vi.advanceTimersByTime(2300);
    expect(s()).toMatchObject({ toast: null, undoAction: null });
    s().showToast("三");
    vi.advanceTimersByTime(4200);
    expect(s().toast).toBeNull();
  });
});

describe("canvas", () => {
  beforeEach(async () => {
    start({ canvas: { 1: [{ node_key: "root", x: 1, y: 2, collapsed: true }] } });
    await s().boot();
  });

  it("takes positions at once and keeps the collapsed flag", async () => {
    await s().saveCanvasPositions([
      { node_key: "root", x: 5, y: 6 },
      { node_key: "dir:a", x: 7, y: 8 },
    ]);
    expect(s().canvasStates).toEqual({
      root: { node_key: "root", x: 5, y: 6, collapsed: true },
      "dir:a": { node_key: "dir:a", x: 7, y: 8, collapsed: false },
    });
  });

  it.each([
    {
      name: "positions",
      cmd: "save_canvas_positions",
      act: () =>
        s().saveCanvasPositions([
          { node_key: "root", x: 5, y: 6 },
          { node_key: "dir:a", x: 7, y: 8 },
        ]),
    },
    { name: "a collapse of a saved node", cmd: "set_canvas_collapsed", act: () => s().toggleCanvasCollapsed("root", false) },
    { name: "a collapse of a new node", cmd: "set_canvas_collapsed", act: () => s().toggleCanvasCollapsed("dir:b", true) },
  ])("rolls $name back with a toast when the back end refuses", async ({ cmd, act }) => {
    let seen: unknown = null;
    fake.handlers[cmd] = () => {
      // The change is drawn before the back end answers.
      seen = s().canvasStates;
      throw "database is locked";
    };
    const before = s().canvasStates;
    await act();
    expect(seen).not.toEqual(before);
    expect(s().canvasStates).toEqual(before);
    expect(s().toast).toContain("database is locked");
  });

  it("collapses a node keeping its position, and clears positions keeping flags", async () => {
    await s().toggleCanvasCollapsed("root", false);
    expect(s().canvasStates.root).toEqual({ node_key: "root", x: 1, y: 2, collapsed: false });
    await s().toggleCanvasCollapsed("dir:b", true);
    expect(s().canvasStates["dir:b"]).toEqual({ node_key: "dir:b", x: null, y: null, collapsed: true });
    await s().clearCanvasPositions();
    expect(s().canvasStates.root).toEqual({ node_key: "root", x: null, y: null, collapsed: false });
    expect(s().toast).toBe("已恢复自动布局");
  });
});

describe("folders and files", () => {
  const under = (rel: string, id: string) => asset(id, { rel_path: rel, name: rel.split("/").pop()! });

  beforeEach(async () => {
    start({ assets: { 1: [under("a/x/p.png", "p1"), under("a/q.png", "q1"), under("ab/r.png", "r1")] } });
    await s().boot();
    fake.handlers.rename_folder = (args) => {
      const from = String(args.relPath);
      const to = String(args.newName);
      fake.db.assets[1] = fake.db.assets[1].map((x) =>
        x.rel_path.startsWith(`${from}/`) ? { ...x, id: `${x.id}'`, rel_path: to + x.rel_path.slice(from.length) } : x,
      );
      return { from, ok: true, rel_path: to };
    };
  });

  it.each([
    ["a/x", "b/x"],
    ["a", "b"],
    ["ab", "ab"],
  ])("after renaming a to b a folder filter on %s is on %s", async (before, after) => {
    store.setState({ filter: { type: "folder", path: before } });
    expect(await s().renameFolderPath("a", "b")).toBeNull();
    expect(s().filter).toEqual({ type: "folder", path: after });
    expect(s().folderBusy).toBe(false);
  });

  it("carries ratings, notes and marks over to the renamed assets' new ids", async () => {
    prefs.getState().setRating("p1", 4);
    prefs.getState().setNote("q1", "留");
    prefs.getState().setMarked(["r1", "q1"], true);
    await s().renameFolderPath("a", "b");
    expect(prefs.getState()).toMatchObject({
      ratings: { "p1'": 4 },
      notes: { "q1'": "留" },
      marked: { r1: true, "q1'": true },
    });
  });

  it("answers the refusal's text, or the fallback when it has none", async () => {
    fake.handlers.rename_folder = () => {
      throw "目标位置已存在同名文件夹「b」";
    };
    expect(await s().renameFolderPath("a", "b")).toBe("目标位置已存在同名文件夹「b」");
    fake.handlers.rename_folder = () => Promise.reject(undefined);
    expect(await s().renameFolderPath("a", "b")).toBe("重命名失败");
    expect(s().folderBusy).toBe(false);
  });

  it("turns a folder filter inside a deleted folder into all", async () => {
    fake.handlers.delete_folder = () => ({ ok: true, rel_path: "a", assets: 2 });
    store.setState({ filter: { type: "folder", path: "a/x" } });
    expect(await s().deleteFolderToTrash("a")).toBeNull();
    expect(s().filter).toEqual({ type: "all" });
    expect(s().toast).toBe("已移入回收站：a（2 个素材 · 可恢复）");
  });

  it("after a failed delete reloads the tree, and rescans when the folder is gone from the disk", async () => {
    const calls = (name: string) => fake.names().filter((n) => n === name).length;
    fake.handlers.delete_folder = () => {
      throw "文件夹不存在：gone";
    };
    fake.handlers.list_folders = () => [{ rel_path: "kept", name: "kept", depth: 1, has_children: false }];
    const listed = calls("list_folders");
    expect(await s().deleteFolderToTrash("gone")).toBe("文件夹不存在：gone");
    expect(calls("list_folders")).toBeGreaterThan(listed);
    expect(calls("scan_library")).toBe(1);
    fake.handlers.delete_folder = () => {
      throw "移入回收站失败：busy";
    };
    expect(await s().deleteFolderToTrash("kept")).toBe("移入回收站失败：busy");
    expect(calls("scan_library")).toBe(1);
  });

  it("re-keys the marks of moved assets from the move's answer", async () => {
    prefs.getState().setRating("q1", 2);
    fake.handlers.move_assets = () => ({
      ok: true,
      target: "ab",
      moved: [{ action: "moved", from: "a/q.png", id: "q2", name: "q.png", rel_path: "ab/q.png" }],
      skipped: [{ id: "p1", name: "p.png", reason: "已在该文件夹" }],
    });
    expect(await s().moveAssetsTo(["q1", "p1"], "ab", "both")).toBeNull();
    expect(prefs.getState().ratings).toEqual({ q2: 2 });
    expect(s().toast).toBe("已移动到「ab」1 项，跳过 1 项");
  });
});

describe("scan", () => {
  const summary = { total: 9, added: 1, updated: 2, unchanged: 3, moved: 0, missing: 0, by_kind: {} };
  it.each([
    [{}, "扫描完成：共 9 个素材（新增 1，更新 2，未变 3）"],
    [{ moved: 4 }, "扫描完成：共 9 个素材（新增 1，更新 2，未变 3，本地改名/移动 4）"],
    [{ moved: 4, missing: 5 }, "扫描完成：共 9 个素材（新增 1，更新 2，未变 3，本地改名/移动 4，丢失 5）"],
  ])("with %o tells %s and reloads the libraries and the data", async (extra, text) => {
    await s().boot();
    fake.handlers.scan_library = () => ({ ...summary, ...extra });
    fake.clear();
    expect(await s().scanActive()).toMatchObject(extra);
    expect(s().toast).toBe(text);
    expect(s()).toMatchObject({ scanning: false, scanProgress: "" });
    expect(fake.names().slice(0, 3)).toEqual(["scan_library", "list_libraries", "query_assets"]);
  });

  it("tells a failed scan and answers null", async () => {
    await s().boot();
    fake.handlers.scan_library = () => {
      throw "素材文件夹不存在或不可访问: /x";
    };
    expect(await s().scanActive()).toBeNull();
    expect(s().toast).toBe("扫描失败：素材文件夹不存在或不可访问: /x");
    expect(s().scanning).toBe(false);
  });
});

describe("drops", () => {
  beforeEach(async () => {
    start({ assets: { 1: [asset("x", { name: "x.png", rel_path: "in/x.png" })] } });
    await s().boot();
  });

  it.each([
    [{ cancelled: true, items: [], skipped: [{}] }, "copy", "已取消：1 项保留原状"],
    [{ cancelled: false, items: [{}, {}], skipped: [], scan: { added: 2 } }, "copy", "已复制导入 2 项（新增索引 2）"],
    [{ cancelled: false, items: [{}], skipped: [{}], scan: {} }, "move", "已移动导入 1 项，跳过 1 项"],
  ])("an import answered %o in mode %s tells %s", async (answer, mode, text) => {
    fake.handlers.import_paths = () => answer;
    s().openDropState({ kind: "import", paths: ["/o/x.png"], target: "in" });
    expect(s().dropState).toMatchObject({ conflicts: ["x.png"], count: 1 });
    expect(await s().runDrop(mode, "both")).toBeNull();
    expect(fake.callsOf("import_paths")[0].args).toEqual({
      libraryId: 1,
      srcPaths: ["/o/x.png"],
      targetRel: "in",
      mode,
      conflict: "both",
    });
    expect(s().dropState).toBeNull();
    expect(s().toast).toBe(text);
  });

  it("keeps the dialog open with the refusal's text, and refuses without a request", async () => {
    expect(await s().runDrop("copy", "both")).toBe("没有可执行的拖放");
    fake.handlers.move_assets = () => {
      throw "目标文件夹不存在";
    };
    s().openDropState({ kind: "move", assetIds: ["x"], target: "" });
    expect(await s().runDrop("move", "cancel")).toBe("目标文件夹不存在");
    expect(s().dropState).not.toBeNull();
  });
});
