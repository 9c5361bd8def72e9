// The note being typed in the detail panel saves itself 320 ms after the last keystroke, for the
// asset it was typed for. Leaving the text area, showing another asset or closing the panel
// writes a pending note at once: a note is never dropped.

export const NOTE_SAVE_DELAY_MS = 320;

export interface NoteAutosave {
  /** The text changed while `assetId` was shown. */
  change(assetId: string, text: string): void;
  /** Writes the pending note now, if there is one. */
  flush(): void;
  /** Whether a note waits for its timer. */
  pending(): boolean;
}

export function createNoteAutosave(
  save: (assetId: string, text: string) => void,
  delay = NOTE_SAVE_DELAY_MS,
): NoteAutosave {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiting: { assetId: string; text: string } | null = null;

  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const note = waiting;
    waiting = null;
    if (note) save(note.assetId, note.text);
  };

  return {
    change(assetId, text) {
      // A change for another asset first writes the one still waiting.
      if (waiting && waiting.assetId !== assetId) flush();
      if (timer !== null) clearTimeout(timer);
      waiting = { assetId, text };
      timer = setTimeout(flush, delay);
    },
    flush,
    pending: () => waiting !== null,
  };
}
