// Splits a text at the search terms for highlighting. The terms are matched literally and without
// regard to case by one regular expression over the original text, so offsets always index the text
// itself (a lower-cased copy can differ in length) and a term such as "(" is just a character.

export interface TextPiece {
  text: string;
  hit: boolean;
}

const REGEXP_SPECIALS = /[.*+?^${}()|[\]\\]/g;

export function escapeRegExp(text: string): string {
  return text.replace(REGEXP_SPECIALS, "\\$&");
}

/** The terms of a search query: split on white space, empty ones dropped. */
export function searchTerms(query: string | null | undefined): string[] {
  return (query ?? "").trim().split(/\s+/).filter((t) => t !== "");
}

const patterns = new Map<string, RegExp | null>();

function patternFor(terms: readonly string[]): RegExp | null {
  const key = terms.join("\u0000");
  let re = patterns.get(key);
  if (re === undefined) {
    // Longer terms first, so "ab" wins over "a" where both start.
    const alternatives = [...new Set(terms)].sort((a, b) => b.length - a.length).map(escapeRegExp);
    re = alternatives.length > 0 ? new RegExp(alternatives.join("|"), "giu") : null;
    if (patterns.size > 64) patterns.clear();
    patterns.set(key, re);
  }
  return re;
}

export function splitHighlight(text: string, terms: readonly string[]): TextPiece[] {
  const re = patternFor(terms);
  if (!re || text === "") return [{ text, hit: false }];
  const pieces: TextPiece[] = [];
  let last = 0;
  re.lastIndex = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    if (m[0] === "") {
      re.lastIndex += 1;
      continue;
    }
    if (m.index > last) pieces.push({ text: text.slice(last, m.index), hit: false });
    pieces.push({ text: m[0], hit: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), hit: false });
  return pieces.length > 0 ? pieces : [{ text, hit: false }];
}
