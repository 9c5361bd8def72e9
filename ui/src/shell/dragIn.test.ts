import { describe, expect, it } from "vitest";
import { asset, library } from "../../tests/fakeApi";
import type { DropRequest, Filter } from "../stores/filtering";
import { decideDrop, dropTarget, handleDragEvent, hitTest, NOTHING_TO_MOVE, type DropContext } from "./dragIn";

const lib = { ...library(1, "素材"), path: "/data/素材" };
const ctx: DropContext = {
  activeLibId: 1,
  libraries: [lib],
  allAssets: [
    asset("a1", { rel_path: "x.png", name: "x.png" }),
    asset("a2", { rel_path: "sub/y.png", name: "y.png" }),
    asset("gone", { rel_path: "sub/z.png", name: "z.png", missing: true }),
  ],
};

describe("the move-or-import decision", () => {
  it.each([
    ["library files are a move, in path order", ["/data/素材/sub/y.png", "/data/素材/x.png"], { kind: "move", assetIds: ["a2", "a1"] }],
    ["uncatalogued and missing files are left out", ["/data/素材/x.png", "/data/素材/new.png", "/data/素材/sub/z.png"], { kind: "move", assetIds: ["a1"] }],
    ["a path in another spelling still matches", ["/data//素材/./sub/y.png"], { kind: "move", assetIds: ["a2"] }],
    ["one file from elsewhere makes all an import", ["/data/素材/x.png", "/tmp/b.png"], { kind: "import", paths: ["/data/素材/x.png", "/tmp/b.png"] }],
    ["a sibling folder sharing the prefix is outside", ["/data/素材2/x.png"], { kind: "import", paths: ["/data/素材2/x.png"] }],
    ["the library folder itself is an import (the back end refuses it)", ["/data/素材"], { kind: "import", paths: ["/data/素材"] }],
    ["nothing dropped is an import", [], { kind: "import", paths: [] }],
  ])("%s", (_, paths, want) => {
    const decision = decideDrop(paths, "sub", ctx);
    expect(decision).toEqual({ kind: "dialog", request: { assetIds: [], paths: [], ...want, target: "sub" } as DropRequest });
  });

  it("library files none of which is catalogued give the toast", () => {
    expect(decideDrop(["/data/素材/new.png"], "", ctx)).toEqual({ kind: "toast", text: NOTHING_TO_MOVE });
  });

  it("without an active library nothing happens", () => {
    expect(decideDrop(["/tmp/b.png"], "", { ...ctx, activeLibId: null })).toEqual({ kind: "none" });
  });

  it("a library path with a trailing slash still compares", () => {
    const withSlash = { ...ctx, libraries: [{ ...lib, path: "/data/素材/" }] };
    expect(decideDrop(["/data/素材/x.png"], "", withSlash)).toMatchObject({ request: { kind: "move", assetIds: ["a1"] } });
  });
});

describe("hit test and target", () => {
  function fakeDoc(rel: string | null | undefined) {
    const seen: [number, number][] = [];
    const target = { getAttribute: () => rel ?? null };
    const doc = {
      elementFromPoint: (x: number, y: number) => {
        seen.push([x, y]);
        return rel === undefined ? null : ({ closest: () => (rel === null ? null : target) } as unknown as Element);
      },
    };
    return { doc, seen };
  }

  it.each([
    ["a ratio of 2 halves the point", 2, [200, 150]],
    ["no ratio counts as 1", 0, [400, 300]],
  ])("%s", (_, ratio, want) => {
    const { doc, seen } = fakeDoc("a/b");
    expect(hitTest({ x: 400, y: 300 }, doc, ratio)).toEqual({ found: true, rel: "a/b" });
    expect(seen).toEqual([want]);
  });

  it.each([
    ["the root's empty path is found", "", { found: true, rel: "" }],
    ["no target among the ancestors", null, { found: false, rel: "" }],
    ["no element at the point", undefined, { found: false, rel: "" }],
  ])("%s", (_, rel, want) => {
    expect(hitTest({ x: 1, y: 1 }, fakeDoc(rel).doc, 1)).toEqual(want);
  });

  const folderFilter: Filter = { type: "folder", path: "a/b" };
  it.each([
    ["the folder under the pointer", { found: true, rel: "x" }, folderFilter, "x"],
    ["the root under the pointer", { found: true, rel: "" }, folderFilter, ""],
    ["no target: the filtered folder", { found: false, rel: "" }, folderFilter, "a/b"],
    ["no target and another filter: the root", { found: false, rel: "" }, { type: "tag", tagName: "a/b" } as Filter, ""],
  ])("%s", (_, hit, filter, want) => {
    expect(dropTarget(hit, filter)).toBe(want);
  });
});

describe("drag events", () => {
  function fakeStore(dropState: unknown = null) {
    const log: unknown[][] = [];
    const state = {
      ...ctx,
      filter: { type: "all" } as Filter,
      dropState,
      setDropOver: (rel: string | null) => log.push(["over", rel]),
      openDropState: (r: DropRequest) => log.push(["open", r]),
      showToast: (t: string) => log.push(["toast", t]),
    };
    return { store: { getState: () => state }, log };
  }
  const hitAt = (rel: string | null) => () => (rel === null ? { found: false, rel: "" } : { found: true, rel });

  it("hovering a folder, then empty space, lights it and clears it", () => {
    const { store, log } = fakeStore();
    handleDragEvent({ type: "enter", paths: ["/tmp/a.png"], position: { x: 1, y: 1 } }, store, hitAt("a"));
    handleDragEvent({ type: "over", position: { x: 2, y: 2 } }, store, hitAt(null));
    handleDragEvent({ type: "leave" }, store, hitAt("a"));
    expect(log).toEqual([["over", "a"], ["over", null], ["over", null]]);
  });

  it("a drop clears the highlight and opens the dialog on the folder under it", () => {
    const { store, log } = fakeStore();
    handleDragEvent({ type: "drop", paths: ["/tmp/a.png"], position: { x: 1, y: 1 } }, store, hitAt("a"));
    expect(log).toEqual([["over", null], ["open", { kind: "import", paths: ["/tmp/a.png"], assetIds: [], target: "a" }]]);
  });

  it("a second drop while the dialog is open changes nothing", () => {
    const { store, log } = fakeStore({ kind: "import" });
    handleDragEvent({ type: "drop", paths: ["/tmp/a.png"], position: { x: 1, y: 1 } }, store, hitAt("a"));
    expect(log).toEqual([["over", null]]);
  });
});
