import { afterEach, describe, expect, it } from "vitest";
import { convertFileSrc, invoke, open, startDrag, toCssPixels } from "./shell";

type Call = { cmd: string; args: unknown };

function fakeBridge(answer: (call: Call) => Promise<unknown>) {
  const calls: Call[] = [];
  (globalThis as { window?: unknown }).window = {
    __CORVEL__: {
      invoke: (cmd: string, args: unknown) => {
        calls.push({ cmd, args });
        return answer({ cmd, args });
      },
      listen: () => Promise.resolve(() => undefined),
      convertFileSrc: (p: string) => `corvel:${p}`,
      convertMediaSrc: (p: string) => `http:${p}`,
    },
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("shell", () => {
  it("passes the rejection text through unchanged", async () => {
    fakeBridge(() => Promise.reject("Command nope not found"));
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it.each([
    ["video", "http:/m/a.mp4"],
    ["audio", "http:/m/a.mp4"],
    ["image", "corvel:/m/a.mp4"],
    ["pdf", "corvel:/m/a.mp4"],
    [undefined, "corvel:/m/a.mp4"],
  ])("gives a %s file the URL its element can read", (kind, url) => {
    fakeBridge(() => Promise.resolve(null));
    expect(convertFileSrc("/m/a.mp4", kind)).toBe(url);
  });

  it("rejects instead of throwing when there is no bridge", async () => {
    await expect(invoke("app_info")).rejects.toBe("shell bridge unavailable");
  });

  it("sends the picker options and the drag-out paths under the shell's operation names", async () => {
    const calls = fakeBridge(() => Promise.resolve(null));
    await open({ directory: true, multiple: false, title: "选择素材库文件夹" });
    await startDrag(["/a/b.png"], "data:image/png;base64,AAAA");
    expect(calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { directory: true, multiple: false, title: "选择素材库文件夹" } } },
      {
        cmd: "plugin:drag|start_drag",
        args: { item: ["/a/b.png"], image: "data:image/png;base64,AAAA", options: { mode: "Copy" } },
      },
    ]);
  });

  it.each([
    [{ x: 400, y: 300 }, 2, { x: 200, y: 150 }],
    [{ x: 400, y: 300 }, 0, { x: 400, y: 300 }],
    [{ x: 400, y: 300 }, undefined, { x: 400, y: 300 }],
  ])("turns physical %o at ratio %s into CSS pixels", (pos, ratio, css) => {
    expect(toCssPixels(pos, ratio)).toEqual(css);
  });
});
