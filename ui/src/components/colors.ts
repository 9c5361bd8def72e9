// Colours that come from the catalogue (tag colours) reach styles only through this parser, so a stored
// text can never inject anything into a style.

import { safeColor } from "../lib/colors";

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

/** The channels of "#rrggbb", or null for anything else. */
export function parseHexColor(text: unknown): Rgb | null {
  const hex = typeof text === "string" ? safeColor(text) : null;
  if (!hex) return null;
  const n = parseInt(hex.slice(1), 16);
  return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 };
}

/** The default tag colour, used wherever a stored colour is missing or not "#rrggbb". */
export const DEFAULT_TAG_COLOR = "var(--text-3)";

/** A CSS colour for a tag: the stored colour when it is valid, else the default. */
export function tagColor(text: unknown): string {
  const rgb = parseHexColor(text);
  return rgb ? `rgb(${rgb.r}, ${rgb.g}, ${rgb.b})` : DEFAULT_TAG_COLOR;
}

/** A translucent form of a tag colour (alpha 0..1), built from the parsed channels. */
export function tagColorAlpha(text: unknown, alpha: number): string {
  const rgb = parseHexColor(text);
  const a = Number.isFinite(alpha) ? Math.min(1, Math.max(0, alpha)) : 1;
  if (!rgb) return `color-mix(in srgb, ${DEFAULT_TAG_COLOR} ${Math.round(a * 100)}%, transparent)`;
  return `rgba(${rgb.r}, ${rgb.g}, ${rgb.b}, ${a})`;
}
