// The page-lifetime thumbnail cache. Answers are keyed by asset id with the file's size and
// modification time, so a changed file is asked again; requests in flight are shared. An empty
// answer (no thumbnail, or a failed request) stands until the next scan, which may make one.

import { api } from "../api/client";

export interface ThumbSource {
  id: string;
  size?: number | null;
  mtime?: number | null;
}

const answers = new Map<string, string | null>();
const inFlight = new Map<string, Promise<string | null>>();
let generation = 0;

function keyOf(asset: ThumbSource | string): string {
  if (typeof asset === "string") return asset;
  return `${asset.id}|${asset.size ?? ""}|${asset.mtime ?? ""}`;
}

/** The recorded answer: a path, null for none, undefined when not asked yet. */
export function recordedThumbnail(asset: ThumbSource | string): string | null | undefined {
  return answers.get(keyOf(asset));
}

/** The thumbnail path of an asset, or null; one `ensure_thumbnail` per key while the page is open. */
export function thumbnailFor(asset: ThumbSource | string): Promise<string | null> {
  const key = keyOf(asset);
  if (answers.has(key)) return Promise.resolve(answers.get(key) ?? null);
  const pending = inFlight.get(key);
  if (pending) return pending;
  const id = typeof asset === "string" ? asset : asset.id;
  const asked = generation;
  const request = api.ensureThumbnail(id).then(
    (path) => (typeof path === "string" && path ? path : null),
    () => null,
  );
  const shared = request.then((path) => {
    inFlight.delete(key);
    // An answer asked before a scan may predate the file it describes; keep it only if it found one.
    if (asked === generation || path !== null) answers.set(key, path);
    return path;
  });
  inFlight.set(key, shared);
  return shared;
}

/** After a scan: empty answers are asked again, since a file may now be decodable. */
export function forgetEmptyThumbnails(): void {
  generation += 1;
  for (const [key, path] of answers) if (path === null) answers.delete(key);
}

/** Test hook: forget every answer. */
export function resetThumbnailCache(): void {
  answers.clear();
  inFlight.clear();
  generation = 0;
}
