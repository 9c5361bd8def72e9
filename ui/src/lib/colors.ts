// The colour families the scan stores, in the fixed order every list of them follows.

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
