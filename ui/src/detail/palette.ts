// Dominant colours of an asset, computed in the page from a 72 × 72 copy of its thumbnail, once
// per asset for the page's lifetime (an empty palette is kept too and never retried).

const SIDE = 72;
const MAX_COLOURS = 6;
const MIN_DISTANCE = 46;

/** Colour texts ("#RRGGBB") from RGBA pixels in raster order. */
export function analysePixels(data: ArrayLike<number>): string[] {
  const sums = new Map<number, { r: number; g: number; b: number; count: number }>();
  for (let i = 0; i + 3 < data.length; i += 4) {
    const r = data[i], g = data[i + 1], b = data[i + 2], a = data[i + 3];
    if (a < 180) continue;
    const hi = Math.max(r, g, b), lo = Math.min(r, g, b);
    if (hi > 246 && lo > 236) continue;
    if (hi < 16) continue;
    const key = ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4);
    const bucket = sums.get(key);
    if (bucket) {
      bucket.r += r;
      bucket.g += g;
      bucket.b += b;
      bucket.count += 1;
    } else {
      sums.set(key, { r, g, b, count: 1 });
    }
  }
  // A Map keeps the order buckets were first met, and the sort is stable.
  const means = [...sums.values()]
    .map((s) => ({ r: s.r / s.count, g: s.g / s.count, b: s.b / s.count, count: s.count }))
    .sort((x, y) => y.count - x.count);
  const picked: { r: number; g: number; b: number }[] = [];
  for (const c of means) {
    if (picked.length === MAX_COLOURS) break;
    if (picked.some((p) => Math.hypot(p.r - c.r, p.g - c.g, p.b - c.b) < MIN_DISTANCE)) continue;
    picked.push(c);
  }
  return picked.map((c) => "#" + [c.r, c.g, c.b].map(hex2).join(""));
}

function hex2(v: number): string {
  return Math.min(255, Math.max(0, Math.round(v))).toString(16).padStart(2, "0").toUpperCase();
}

function analyseDrawable(source: CanvasImageSource): string[] {
  const canvas = document.createElement("canvas");
  canvas.width = SIDE;
  canvas.height = SIDE;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return [];
  ctx.drawImage(source, 0, 0, SIDE, SIDE);
  return analysePixels(ctx.getImageData(0, 0, SIDE, SIDE).data);
}

async function fromFetch(url: string): Promise<string[]> {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`fetch ${res.status}`);
  const bitmap = await createImageBitmap(await res.blob());
  try {
    return analyseDrawable(bitmap);
  } finally {
    bitmap.close();
  }
}

function fromImage(url: string): Promise<string[]> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = "anonymous";
    img.onload = () => {
      try {
        resolve(analyseDrawable(img));
      } catch (e) {
        reject(e);
      }
    };
    img.onerror = () => reject(new Error("img load failed"));
    img.src = url;
  });
}

const finished = new Map<string, string[]>();
const underWay = new Map<string, Promise<string[]>>();

/** A palette already computed for the asset, or undefined. */
export function knownPalette(assetId: string): string[] | undefined {
  return finished.get(assetId);
}

export function extractPalette(assetId: string, thumbUrl: string): Promise<string[]> {
  const done = finished.get(assetId);
  if (done) return Promise.resolve(done);
  const running = underWay.get(assetId);
  if (running) return running;
  const job = fromFetch(thumbUrl)
    .catch(() => fromImage(thumbUrl))
    .catch(() => [] as string[])
    .then((colours) => {
      finished.set(assetId, colours);
      underWay.delete(assetId);
      return colours;
    });
  underWay.set(assetId, job);
  return job;
}

/** Copies text to the clipboard; answers whether it worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch {
        // fall through to the text area
      }
    }
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    Object.assign(area.style, { position: "fixed", left: "-9999px", top: "0", opacity: "0" });
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  } catch {
    return false;
  }
}
