import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { asset, installFakeApi, memoryStorage, removeFakeApi, tag } from "../../tests/fakeApi";
import { createAppStore, type AppStore } from "../stores/appStore";
import { createPrefsStore, type PrefsStore } from "../stores/prefsStore";
import { canvasDebugOn, runPageSwitches } from "./index";
import { parseCanvasMove, parseCount, parseFilter, parseKeepPolicy, valueSwitch } from "./parse";

describe("switch parsing", () => {
  it.each([
    [["--library=a", "--library=b"], "library", "a"],
    [["--library="], "library", ""],
    [["--libraryx=a"], "library", undefined],
    [["--open-dup-clean=keep_oldest"], "open-dup", undefined],
  ])("%o gives %s = %s", (args, name, value) => expect(valueSwitch(args, name)).toBe(value));

  it.each([
    ["root,10,20", { nodeKey: "root", x: 10, y: 20 }],
    ["root,10,,9", { nodeKey: "root", x: 10, y: 0 }],
    ["root,10,abc", null],
    [",1,2", null],
    [undefined, null],
  ])("--canvas-move=%s is %o", (value, move) => expect(parseCanvasMove(value)).toEqual(move));

  const smartIdOf = (name: string) => (name === "图片" ? "sf1" : undefined);
  it.each([
    ["all", { type: "all" }],
    ["favorite", { type: "favorite" }],
    ["kind:video", { type: "kind", kind: "video" }],
    ["folder:a/b:c", { type: "folder", path: "a/b:c" }],
    ["tag:精选", { type: "tag", tagName: "精选" }],
    ["color:red", { type: "color", family: "red" }],
    ["smart:图片", { type: "smart", smartId: "sf1" }],
    ["smart:无", undefined],
    ["search:细节", { type: "search", query: "细节", kinds: [], tagIds: [] }],
    ["bogus", undefined],
  ])("--filter=%s is %o", (value, filter) => expect(parseFilter(value, smartIdOf)).toEqual(filter));

  it.each([
    ["3", 3],
    ["0", 0],
    ["x", 0],
    ["", 0],
    [undefined, 0],
  ])("--select=%s selects %d", (value, n) => expect(parseCount(value)).toBe(n));

  it.each([
    ["keep_oldest", "keep_oldest"],
    ["keep_newest", "keep_newest"],
    ["nope", "keep_shortest"],
  ])("--open-dup-clean=%s plans for %s", (value, policy) => expect(parseKeepPolicy(value)).toBe(policy));
});

describe("applying switches", () => {
  let fake: ReturnType<typeof installFakeApi>;
  let app: AppStore;
  let prefs: PrefsStore;
  const warn = vi.fn();

  beforeEach(async () => {
    fake = installFakeApi({
      tags: [tag("t1", "甲")],
      assets: { 1: [asset("a", { name: "one.png", mtime: 3 }), asset("b", { name: "two.mp4", kind: "video", mtime: 2 })] },
    });
    prefs = createPrefsStore(memoryStorage());
    app = createAppStore(prefs);
    await app.getState().boot();
  });
  afterEach(removeFakeApi);

  const run = (args: string[]) =>
    runPageSwitches({ args: async () => ["/usr/bin/corvel", ...args], app, prefs, sleep: async () => undefined, warn });

  it("opens the canvas in the light theme; --view=list does nothing", async () => {
    await run(["--view=canvas", "--theme=light"]);
    expect(app.getState().view).toBe("canvas");
    expect(prefs.getState().theme).toBe("light");
    await run(["--view=list"]);
    expect(app.getState().view).toBe("canvas");
  });

  it("searches with the known tags alone, then selects from the shown list", async () => {
    await run(["--search-tags=甲,乙", "--select=3"]);
    const search = fake.callsOf("search_assets")[0].args;
    expect(search).toMatchObject({ query: "", kinds: [], tagIds: ["t1"] });
    expect(app.getState().selected).toEqual(["a", "b"]);
  });

  it("applies an empty search as every asset without asking", async () => {
    await run(["--search="]);
    expect(app.getState().filter).toEqual({ type: "search", query: "", kinds: [], tagIds: [] });
    expect(fake.callsOf("search_assets")).toHaveLength(0);
    expect(app.getState().assets).toHaveLength(2);
  });

  it("sets the canvas debug flags, plain only as the whole text", async () => {
    await run(["--canvas-debug=no-thumb,plain"]);
    expect([canvasDebugOn("no-thumb"), canvasDebugOn("plain"), canvasDebugOn("no-minimap")]).toEqual([true, false, false]);
    await run(["--canvas-debug=plain"]);
    expect(canvasDebugOn("plain")).toBe(true);
  });

  it("shows the detail by name, else by kind, and opens the lightbox", async () => {
    await run(["--preview=video", "--lightbox"]);
    expect(app.getState().detailId).toBe("b");
    expect(prefs.getState().previewOpen).toBe(true);
  });

  it("warns about a failed seed and goes on", async () => {
    fake.handlers.create_tag = () => {
      throw "busy";
    };
    await run(["--seed=acceptance", "--viewmode=list"]);
    expect(warn).toHaveBeenCalledWith("seed acceptance skipped:", "busy");
    expect(app.getState().viewMode).toBe("list");
  });

  it("applies nothing when the arguments cannot be read", async () => {
    await runPageSwitches({ args: () => Promise.reject("x"), app, prefs, sleep: async () => undefined, warn });
    expect(app.getState().view).toBe("assets");
  });
});
