// Places in the frame that screens of their own fill; until then each keeps its spot in the layout.
import type { ReactNode } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { appStore, type AppState } from "../stores/appStore";
import { Icon } from "../components/Icon";

const selectSummary = (s: AppState) => {
  const lib = s.libraries.find((l) => l.id === s.activeLibId);
  return { name: lib?.name ?? "", count: s.allAssets.length, folders: s.folders.length };
};

export function MainViewSlot({ view, children }: { view: "assets" | "canvas"; children?: ReactNode }) {
  const { name, count, folders } = useStore(appStore, useShallow(selectSummary));
  return (
    <div className={view === "canvas" ? "canvas-view view-slot" : "assets-view view-slot"}>
      <div className="view-slot-panel">
        <Icon name={view === "canvas" ? "tree" : "layers"} size={28} />
        <div className="view-slot-title">{name || "还没有素材库"}</div>
        <div className="view-slot-sub tnum">{name ? `${count} 个素材 · ${folders} 个文件夹` : "点右上角的 + 添加一个文件夹"}</div>
      </div>
      {children}
    </div>
  );
}

/** An overlay not built yet: mounted like the others, drawing nothing. */
export function OverlaySlot(_: { name: string }) {
  return null;
}
