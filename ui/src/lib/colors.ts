// The colour families the scan stores, in the fixed order every list of them follows, and the tag
// colours: a colour from the catalogue reaches a style only through safeColor here, so a stored text
// can never inject anything into a style.

import type { CSSProperties } from "react";

export interface ColorFamily {
  key: string;
  label: string;
  swatch: string;
}

export const colorFamilies: readonly ColorFamily[] = [
  { key: "red", label: "红", swatch: "#e0524d" },
  { key: "orange", label: "橙", swatch: "#ef8a3c" },
  { key: "yellow", label: "黄", swatch: "#e3c93b" },
  { key: "green", label: "绿", swatch: "#57a85a" },
  { key: "teal", label: "青", swatch: "#3ab3b0" },
  { key: "blue", label: "蓝", swatch: "#4a7fe0" },
  { key: "purple", label: "紫", swatch: "#9a5fd6" },
  { key: "pink", label: "粉", swatch: "#e37fb2" },
  { key: "brown", label: "棕", swatch: "#8b5e3c" },
  { key: "black", label: "黑", swatch: "#1c1c1e" },
  { key: "gray", label: "灰", swatch: "#8e8e93" },
  { key: "white", label: "白", swatch: "#f2f2f4" },
];

const byKey = new Map(colorFamilies.map((f) => [f.key, f]));

export function colorFamily(key: string): ColorFamily | undefined {
  return byKey.get(key);
}

export function colorFamilyLabel(key: string): string {
  return byKey.get(key)?.label ?? key;
}

/** A catalogue colour is used only in the plain "#rrggbb" form. */
export function safeColor(value: string | null | undefined): string | null {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value) ? value : null;
}

/** A tag without a valid colour is drawn in this neutral. */
export const NEUTRAL_TAG_COLOR = "#96a08c";

/** A tag chip: the colour with alpha "26" behind, "66" around, in the theme's text colour. */
export function tagChipStyle(color: string | null | undefined): CSSProperties {
  const c = safeColor(color) ?? NEUTRAL_TAG_COLOR;
  return { background: `${c}26`, borderColor: `${c}66`, color: "var(--text)" };
}

/** A chosen tag chip in a filter: "2e" behind, the colour around, bold; none for a tag without colour. */
export function chosenTagChipStyle(color: string | null | undefined): CSSProperties | undefined {
  const c = safeColor(color);
  return c ? { background: `${c}2e`, borderColor: c, color: "var(--text)", fontWeight: 700 } : undefined;
}

/** A tag's dot: its colour, else the fallback that place draws (the accent colour in most). */
export function tagDotStyle(color: string | null | undefined, fallback = "var(--accent)"): CSSProperties {
  return { background: safeColor(color) ?? fallback };
}
