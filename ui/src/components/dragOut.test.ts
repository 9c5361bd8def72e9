import { afterEach, describe, expect, it, vi } from "vitest";
import { dragOutPaths, EMPTY_DRAG_IMAGE, startDragOut } from "./dragOut";

type Bridge = { invoke: (cmd: string, args: unknown) => Promise<unknown> };
const win = globalThis as unknown as { window?: { __CORVEL__?: Bridge } };

afterEach(() => {
  delete win.window;
  vi.restoreAllMocks();
});

describe("drag-out", () => {
  const assets = [{ id: "a" }, { id: "b" }, { id: "c" }, { id: "nopath" }];
  const abs = (x: { id: string }) => (x.id === "nopath" ? null : `/lib/${x.id}.png`);

  it.each([
    ["a selected asset carries the selection", "b", ["a", "b", "c"], ["/lib/a.png", "/lib/b.png", "/lib/c.png"]],
    ["an unselected asset goes alone", "c", ["a", "b"], ["/lib/c.png"]],
    ["assets without a path are left out", "a", ["nopath", "a"], ["/lib/a.png"]],
    ["nothing left, nothing carried", "nopath", [], []],
    ["selected ids no longer listed are skipped", "a", ["gone", "a"], ["/lib/a.png"]],
  ])("%s", (_, dragged, selected, want) => {
    expect(dragOutPaths(assets.find((a) => a.id === dragged)!, selected, assets, abs)).toEqual(want);
  });

  it("hands the paths, a transparent picture and copy mode to the shell, no channel", async () => {
    const invoke = vi.fn(async () => null);
    win.window = { __CORVEL__: { invoke } };
    expect(await startDragOut(["/lib/a.png", "/lib/b.png"])).toBe(true);
    expect(invoke).toHaveBeenCalledWith("plugin:drag|start_drag", {
      item: ["/lib/a.png", "/lib/b.png"],
      image: EMPTY_DRAG_IMAGE,
      options: { mode: "Copy" },
    });
  });

  it("an empty list or a refusal gives false; a refusal only warns", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const invoke = vi.fn(async () => Promise.reject("no drag source"));
    win.window = { __CORVEL__: { invoke } };
    expect(await startDragOut([])).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(await startDragOut(["/x"])).toBe(false);
    expect(warn).toHaveBeenCalledWith("[corvel] native drag-out unavailable:", "no drag source");
  });
});
