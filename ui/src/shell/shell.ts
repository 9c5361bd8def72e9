// The page side of the shell: command calls, events, file-source URLs, the folder picker,
// drag-in and drag-out, and ending the application. Everything goes through the bridge object
// that the shell injects before the page's own scripts run.

export type UnlistenFn = () => void;

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface Bridge {
  invoke(cmd: string, args?: unknown, each?: (item: never) => unknown): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent<unknown>) => void): Promise<UnlistenFn>;
  convertFileSrc(path: string): string;
  convertMediaSrc?(path: string): string;
}

declare global {
  interface Window {
    __CORVEL__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = typeof window === "undefined" ? undefined : window.__CORVEL__;
  if (!b) throw "shell bridge unavailable";
  return b;
}

/**
 * Calls a back-end command; rejects with the back end's error text itself. `each`, when given,
 * makes each element of an answer that is a list as the list is read.
 */
export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  each?: (item: never) => unknown,
): Promise<T> {
  try {
    const b = bridge();
    return (each ? b.invoke(cmd, args, each) : b.invoke(cmd, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Listens to a named event; resolves to the function that stops listening. */
export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (event: ShellEvent<unknown>) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Kinds the media player reads; it cannot read the page's own scheme, so they get the media route. */
const MEDIA_KINDS = new Set(["audio", "video"]);

/**
 * The URL under which the page can show a local file: the loopback media route for audio and
 * video, else the same-origin file-source URL (whose pixels the page may read).
 */
export function convertFileSrc(path: string, kind?: string): string {
  const b = bridge();
  if (kind !== undefined && MEDIA_KINDS.has(kind) && b.convertMediaSrc) return b.convertMediaSrc(path);
  return b.convertFileSrc(path);
}

// ---- files dragged onto the window

export interface PhysicalPosition {
  x: number;
  y: number;
}

/** Positions are physical pixels from the web view's top-left corner; paths are absolute. */
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: PhysicalPosition }
  | { type: "over"; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition }
  | { type: "leave" };

const DRAG_EVENT = "corvel://drag";

/** Subscribes to the four drag events of the web view with one handler. */
export function onDragDropEvent(handler: (event: ShellEvent<DragDropEvent>) => void): Promise<UnlistenFn> {
  return listen<DragDropEvent>(DRAG_EVENT, handler);
}

/** A position in physical pixels as CSS pixels of the viewport. */
export function toCssPixels(position: PhysicalPosition, devicePixelRatio: number | undefined): PhysicalPosition {
  const ratio = devicePixelRatio && devicePixelRatio > 0 ? devicePixelRatio : 1;
  return { x: position.x / ratio, y: position.y / ratio };
}

// ---- the folder and file picker

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

/** Opens the picker: a path, a list of paths with `multiple`, or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}

// ---- drag-out of files to other programs

/**
 * Hands the files to the system as a drag of copies; resolves once the drag has started.
 * `image` is a base64 data URL of the picture that follows the pointer (the system's own without).
 */
export function startDrag(paths: string[], image?: string): Promise<void> {
  return invoke<void>("plugin:drag|start_drag", { item: paths, image, options: { mode: "Copy" } });
}

// ---- ending the application

export function exit(code = 0): Promise<void> {
  return invoke<void>("plugin:process|exit", { code });
}
