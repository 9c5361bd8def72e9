// A long asset list keeps each repeated value once. Parsed records each hold their own copy of
// the kind, the extension and the colour family, and an empty tag list of their own; over a
// library of a million files these copies take more memory than the records' own fields.

import type { AssetRecord, TagRecord } from "../api/types";

const NO_TAGS: TagRecord[] = [];

/** Lets the records of `list` share equal kinds, extensions, colours and empty tag lists; answers `list`. */
export function shareRepeatedValues(list: AssetRecord[]): AssetRecord[] {
  const texts = new Map<string, string>();
  const one = (text: string) => {
    const known = texts.get(text);
    if (known !== undefined) return known;
    texts.set(text, text);
    return text;
  };
  for (const a of list) {
    a.kind = one(a.kind);
    a.ext = one(a.ext);
    if (a.color_family != null) a.color_family = one(a.color_family);
    if (a.color != null) a.color = one(a.color);
    if (a.tags.length === 0) a.tags = NO_TAGS;
  }
  return list;
}
