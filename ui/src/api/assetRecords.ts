// A long asset list as the page keeps it. Parsed records each hold their own copy of the kind, the
// extension and the colour family, and an empty tag list of their own, and the parser gives an
// object of that many fields its properties in a second block; over a library of a million files
// these cost more memory than the records' own fields.

import type { AssetRecord, TagRecord } from "./types";

const NO_TAGS: TagRecord[] = [];

// The record's fields, typed by its interface, which the class merges with rather than repeats.
interface HeldAsset extends AssetRecord {}
/** An asset with the answer's fields in the answer's order, all held in the object itself. */
class HeldAsset {
  constructor(a: AssetRecord, one: (text: string) => string) {
    this.id = a.id;
    this.library_id = a.library_id;
    this.rel_path = a.rel_path;
    this.name = a.name;
    this.ext = one(a.ext);
    this.kind = one(a.kind);
    this.size = a.size;
    this.mtime = a.mtime;
    this.ctime = a.ctime;
    this.width = a.width;
    this.height = a.height;
    this.duration_ms = a.duration_ms;
    this.favorite = a.favorite;
    this.missing = a.missing;
    this.created_at = a.created_at;
    this.tags = a.tags.length === 0 ? NO_TAGS : a.tags;
    this.color = a.color == null ? a.color : one(a.color);
    this.color_family = a.color_family == null ? a.color_family : one(a.color_family);
  }
}

/** Makes the records of one list, equal kinds, extensions and colours shared among them. */
export function assetRecordMaker(): (a: AssetRecord) => AssetRecord {
  const texts = new Map<string, string>();
  const one = (text: string) => {
    const known = texts.get(text);
    if (known !== undefined) return known;
    texts.set(text, text);
    return text;
  };
  return (a) => new HeldAsset(a, one);
}
