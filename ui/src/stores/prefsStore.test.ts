import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryStorage } from "../../tests/fakeApi";
import { createPrefsStore, loadPrefs, PREFS_BACKUP_KEY, PREFS_KEY, setPrefsWriteFailureNotice } from "./prefsStore";

afterEach(() => setPrefsWriteFailureNotice(() => undefined));

describe("loading stored preferences", () => {
  it.each([
    [{ sidebarWidth: 0 }, "sidebarWidth", 236],
    [{ sidebarWidth: "wide" }, "sidebarWidth", 236],
    [{}, "sidebarWidth", 236],
    [{ sidebarWidth: 1000 }, "sidebarWidth", 420],
    [{ sidebarWidth: 100 }, "sidebarWidth", 190],
    [{ sidebarWidth: 250.5 }, "sidebarWidth", 250.5],
    [{ thumbSize: 500 }, "thumbSize", 320],
    [{ thumbSize: "200" }, "thumbSize", 200],
    [{ theme: "Light" }, "theme", "dark"],
    [{ theme: "blue" }, "theme", "dark"],
    [{ theme: "light" }, "theme", "light"],
    [{ ratings: null }, "ratings", {}],
    [{ notes: ["x"] }, "notes", {}],
    [{ marked: { a: true } }, "marked", { a: true }],
  ])("%o loads %s as %o", (stored, field, value) => {
    const prefs = loadPrefs(memoryStorage({ [PREFS_KEY]: JSON.stringify(stored) }));
    expect(prefs[field as keyof typeof prefs]).toEqual(value);
  });

  it("keeps a text that does not parse under a backup key and starts from the defaults", () => {
    const storage = memoryStorage({ [PREFS_KEY]: '{"ratings":{"a":5}' });
    const store = createPrefsStore(storage);
    expect(store.getState().ratings).toEqual({});
    expect(storage.data.get(PREFS_BACKUP_KEY)).toBe('{"ratings":{"a":5}');
  });
});

describe("changing preferences", () => {
  it("bounds values and saves the six members in order", () => {
    const storage = memoryStorage();
    const store = createPrefsStore(storage);
    const p = store.getState();
    p.setThumbSize(200.6);
    p.setRating("a", 7);
    p.setRating("b", 3);
    p.setRating("b", 0);
    p.setNote("a", "好");
    p.setNote("a", "");
    p.setMarked(["a", "c"], true);
    p.setMarked(["c"], false);
    p.setTheme("light");
    expect(storage.data.get(PREFS_KEY)).toBe(
      '{"theme":"light","sidebarWidth":236,"thumbSize":201,"ratings":{"a":5},"notes":{},"marked":{"a":true}}',
    );
  });

  it("moves the sidebar at once but saves it only on persist", () => {
    const storage = memoryStorage();
    const store = createPrefsStore(storage);
    store.getState().setSidebarWidth(300.4);
    expect(store.getState().sidebarWidth).toBe(300);
    expect(storage.data.has(PREFS_KEY)).toBe(false);
    store.getState().persist();
    expect(JSON.parse(storage.data.get(PREFS_KEY)!).sidebarWidth).toBe(300);
  });

  it("tells a failed save once and keeps the values in memory", () => {
    const notice = vi.fn();
    setPrefsWriteFailureNotice(notice);
    const storage = memoryStorage();
    storage.failWrites = true;
    const store = createPrefsStore(storage);
    store.getState().setRating("a", 2);
    store.getState().setNote("a", "x");
    expect(notice).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ ratings: { a: 2 }, notes: { a: "x" } });
  });

  it("starts with the lightbox closed and the batch panel flag off after a reload", () => {
    const storage = memoryStorage();
    const first = createPrefsStore(storage);
    first.getState().openPreview();
    first.getState().setBatchAutoOpen(true);
    first.getState().setRating("a", 1);
    const second = createPrefsStore(storage).getState();
    expect(second).toMatchObject({ previewOpen: false, batchAutoOpen: false, ratings: { a: 1 } });
  });
});
