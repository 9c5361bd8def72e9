import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNoteAutosave } from "./noteAutosave";

describe("note autosave", () => {
  let saved: [string, string][];
  const make = () => createNoteAutosave((id, text) => saved.push([id, text]));
  beforeEach(() => {
    saved = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("writes 320 ms after the last change, once", () => {
    const note = make();
    note.change("a", "h");
    vi.advanceTimersByTime(300);
    note.change("a", "hi");
    vi.advanceTimersByTime(319);
    expect(saved).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saved).toEqual([["a", "hi"]]);
    vi.advanceTimersByTime(1000);
    expect(saved).toHaveLength(1);
    expect(note.pending()).toBe(false);
  });

  it("writes at once on leaving, and never twice", () => {
    const note = make();
    note.change("a", "x");
    note.flush();
    expect(saved).toEqual([["a", "x"]]);
    vi.advanceTimersByTime(1000);
    note.flush();
    expect(saved).toHaveLength(1);
  });

  it("keeps a note typed just before the asset changed, for the asset it was typed for", () => {
    const note = make();
    note.change("a", "for a");
    vi.advanceTimersByTime(100);
    // The panel shows another asset: it writes what waits before loading the next note.
    note.flush();
    note.change("b", "for b");
    vi.advanceTimersByTime(320);
    expect(saved).toEqual([["a", "for a"], ["b", "for b"]]);
  });

  it("writes the waiting note of another asset before taking a change for a new one", () => {
    const note = make();
    note.change("a", "1");
    note.change("b", "2");
    expect(saved).toEqual([["a", "1"]]);
    vi.advanceTimersByTime(320);
    expect(saved).toEqual([["a", "1"], ["b", "2"]]);
  });

  it("passes an emptied note on, which removes it", () => {
    const note = make();
    note.change("a", "");
    vi.advanceTimersByTime(320);
    expect(saved).toEqual([["a", ""]]);
  });
});
