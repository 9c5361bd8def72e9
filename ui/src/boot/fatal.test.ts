import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installErrorCapture } from "./fatal";

// Just enough of a window and a document for the capture: listeners, one body, elements by id.
type Listener = (event: unknown) => void;
function fakePage(report: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners: Record<string, Listener[]> = {};
  const byId = new Map<string, { id: string; style: Record<string, string>; textContent: string }>();
  const body = {
    children: [] as unknown[],
    appendChild(el: { id: string }) {
      this.children.push(el);
      byId.set(el.id, el as never);
    },
  };
  const g = globalThis as Record<string, unknown>;
  g.window = {
    __CORVEL__: { invoke: report },
    addEventListener: (type: string, fn: Listener) => (listeners[type] ??= []).push(fn),
  };
  g.document = {
    body,
    getElementById: (id: string) => byId.get(id) ?? null,
    createElement: () => ({ id: "", style: {}, textContent: "" }),
  };
  const fire = (type: string, event: unknown) => listeners[type]?.forEach((fn) => fn(event));
  return { body, fire, overlay: () => byId.get("fatal-overlay") };
}

let reports: Record<string, unknown>[];
let page: ReturnType<typeof fakePage>;

beforeEach(() => {
  reports = [];
  page = fakePage(async (cmd, args) => {
    reports.push({ cmd, ...args });
    return null;
  });
  installErrorCapture();
});

afterEach(() => {
  const g = globalThis as Record<string, unknown>;
  delete g.window;
  delete g.document;
});

describe("error capture", () => {
  it("two uncaught errors share one overlay that grows by one entry each", () => {
    const err = new Error("boom");
    page.fire("error", { message: "Uncaught Error: boom", error: err });
    page.fire("error", { message: "Script error.", error: null });
    expect(page.body.children).toHaveLength(1);
    expect(page.overlay()!.textContent).toBe(`\nUncaught Error: boom\n${err.stack}\nScript error.\n`);
    expect(page.overlay()!.style).toMatchObject({ position: "fixed", zIndex: "9999", color: "#b91c1c" });
    expect(reports).toEqual([
      { cmd: "log_client_error", message: "Uncaught Error: boom", stack: err.stack },
      { cmd: "log_client_error", message: "Script error.", stack: "" },
    ]);
  });

  it.each([
    ["a plain text", "library not found", "UnhandledRejection: library not found", ""],
    ["an error", new TypeError("x is undefined"), "UnhandledRejection: TypeError: x is undefined", "stack"],
    ["nothing", undefined, "UnhandledRejection: undefined", ""],
  ])("a rejection with %s is reported with its text", (_, reason, message, stack) => {
    page.fire("unhandledrejection", { reason });
    const want = stack === "stack" ? (reason as Error).stack : "";
    expect(reports).toEqual([{ cmd: "log_client_error", message, stack: want }]);
    expect(page.overlay()!.textContent).toBe("\n" + message + "\n" + want);
  });

  // vitest fails the run on any unhandled rejection, so a report that rejects must be swallowed.
  it("a failing report is dropped without another report", async () => {
    page = fakePage(() => Promise.reject("bridge closed"));
    installErrorCapture();
    page.fire("error", { message: "late", error: null });
    await new Promise((r) => setTimeout(r, 0));
    expect(page.overlay()!.textContent).toBe("\nlate\n");
  });
});
