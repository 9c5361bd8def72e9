// The canvas debug flags, set once from "--canvas-debug" and read by the canvas.

export type CanvasDebugFlag = "plain" | "no-nodes" | "no-thumb" | "no-background" | "no-minimap" | "no-detail";

let text = "";

export function setCanvasDebug(value: string): void {
  text = value;
}

export function canvasDebugText(): string {
  return text;
}

/** "plain" counts only as the whole text; the others as any comma-separated item. */
export function canvasDebugOn(flag: CanvasDebugFlag): boolean {
  if (flag === "plain") return text === "plain";
  return text.split(",").includes(flag);
}
