// A fake command client for store tests: the shell bridge answered by an in-memory catalogue,
// with every call recorded. Handlers can be replaced per test to delay or refuse a command.

import type { AssetRecord, CanvasNodeState, FolderEntry, LibraryRecord, SmartFolder, TagRecord } from "../src/api/types";

export type Handler = (args: Record<string, unknown>) => unknown;
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeCatalogue {
  libraries: LibraryRecord[];
  assets: Record<number, AssetRecord[]>;
  tags: TagRecord[];
  smartFolders: SmartFolder[];
  canvas: Record<number, CanvasNodeState[]>;
  folders: Record<number, FolderEntry[]>;
}

export function library(id: number, name: string, active = false): LibraryRecord {
  return { id, name, path: `/data/${name}`, added_at: id, last_scanned_at: null, active, asset_count: 0 };
}

export function asset(id: string, fields: Partial<AssetRecord> = {}): AssetRecord {
  const name = fields.name ?? `${id}.png`;
  return {
    id,
    library_id: 1,
    rel_path: name,
    name,
    ext: "png",
    kind: "image",
    size: 100,
    mtime: 1000,
    ctime: 1000,
    width: null,
    height: null,
    duration_ms: null,
    favorite: false,
    missing: false,
    created_at: 1000,
    tags: [],
    color: null,
    color_family: null,
    ...fields,
  };
}

export function tag(id: string, name: string, count = 0): TagRecord {
  return { id, name, color: null, count };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (r: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function installFakeApi(seed: Partial<FakeCatalogue> = {}) {
  const db: FakeCatalogue = {
    libraries: [library(1, "素材", true)],
    assets: { 1: [] },
    tags: [],
    smartFolders: [],
    canvas: {},
    folders: {},
    ...seed,
  };
  const calls: Call[] = [];
  const lib = (a: Record<string, unknown>) => a.libraryId as number;

  const handlers: Record<string, Handler> = {
    app_info: () => ({ data_dir: "/data", db_path: "/data/corvel.sqlite", platform: "linux", version: "0.2.1" }),
    cli_args: () => ["/usr/bin/corvel"],
    list_libraries: () => db.libraries,
    set_active_library: (a) => {
      if (!db.libraries.some((l) => l.id === lib(a))) throw "library not found";
      db.libraries = db.libraries.map((l) => ({ ...l, active: l.id === lib(a) }));
      return null;
    },
    ensure_video_durations: () => 0,
    query_assets: (a) => (db.assets[lib(a)] ?? []).filter((x) => !x.missing),
    search_assets: (a) => {
      const q = String(a.query ?? "");
      const found = (db.assets[lib(a)] ?? []).filter((x) => x.name.includes(q));
      return { assets: found, total: found.length, elapsed_ms: 1.5 };
    },
    list_tags: () => db.tags,
    list_smart_folders: () => db.smartFolders,
    get_canvas_state: (a) => db.canvas[lib(a)] ?? [],
    list_folders: (a) => db.folders[lib(a)] ?? [],
    create_tag: (a) => {
      const existing = db.tags.find((t) => t.name === a.name);
      if (existing) return existing;
      const t = { id: `t${db.tags.length + 1}`, name: String(a.name), color: (a.color as string) ?? null, count: 0 };
      db.tags = [...db.tags, t];
      return t;
    },
    set_asset_tags: (a) => {
      const ids = a.assetIds as string[];
      const t = db.tags.find((x) => x.id === a.tagId);
      for (const key of Object.keys(db.assets)) {
        db.assets[Number(key)] = db.assets[Number(key)].map((x) => {
          if (!ids.includes(x.id)) return x;
          const rest = x.tags.filter((y) => y.id !== a.tagId);
          return { ...x, tags: a.add && t ? [...rest, t] : rest };
        });
      }
      return null;
    },
    set_favorite: () => null,
    save_canvas_positions: () => null,
    set_canvas_collapsed: () => null,
    clear_canvas_positions: () => null,
    scan_library: () => ({ total: 0, added: 0, updated: 0, unchanged: 0, moved: 0, missing: 0, by_kind: {} }),
  };

  (globalThis as { window?: unknown }).window = {
    __CORVEL__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const h = handlers[cmd];
        if (!h) throw `Command ${cmd} not found`;
        return h(args);
      },
      listen: () => Promise.resolve(() => undefined),
      convertFileSrc: (p: string) => `corvel://localhost/file${p}`,
    },
  };

  return {
    db,
    calls,
    handlers,
    names: () => calls.map((c) => c.cmd),
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    clear: () => calls.splice(0),
  };
}

export function removeFakeApi(): void {
  delete (globalThis as { window?: unknown }).window;
}

/** A storage that keeps its items in memory; `failWrites` makes every write throw. */
export function memoryStorage(items: Record<string, string> = {}) {
  const data = new Map(Object.entries(items));
  return {
    data,
    failWrites: false,
    getItem(key: string) {
      return data.has(key) ? data.get(key)! : null;
    },
    setItem(key: string, value: string) {
      if (this.failWrites) throw new Error("QuotaExceededError");
      data.set(key, value);
    },
  };
}
