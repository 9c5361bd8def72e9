import type { KeyboardEvent } from "react";

/** The keys of a dialog's one text field: Enter submits (not while composing), Escape closes. */
export function fieldKeys(onEnter: () => void, onEscape: () => void) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      onEnter();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    }
  };
}
