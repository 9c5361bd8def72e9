// The page's own line icons: 24-unit drawings stroked in the current text colour.
import type { CSSProperties, ReactNode } from "react";

export type IconName =
  | "search" | "chevron" | "folder" | "star" | "sparkle" | "tag" | "grid" | "list" | "frame" | "plus"
  | "refresh" | "sun" | "moon" | "lock" | "close" | "eye" | "check" | "trash" | "updown" | "left" | "right"
  | "note" | "info" | "open" | "reveal" | "layers" | "tree" | "copy" | "minus" | "fit" | "download" | "pen"
  | "play" | "pause" | "sliders" | "undo" | "palette" | "alert"
  | "image" | "video" | "pdf" | "doc" | "audio" | "design" | "file";

export interface IconProps {
  name: IconName;
  size?: number;
  className?: string;
  style?: CSSProperties;
  /** chevron: point down; folder: open; star: filled. */
  variant?: boolean;
}

function drawing(name: IconName, variant: boolean): ReactNode {
  switch (name) {
    case "search":
      return <><circle cx="11" cy="11" r="6.5" /><path d="M16 16l4.5 4.5" /></>;
    case "chevron":
      return variant ? <path d="M6.5 9.5l5.5 5.5 5.5-5.5" /> : <path d="M9.5 6.5l5.5 5.5-5.5 5.5" />;
    case "folder":
      return variant ? (
        <path d="M3.5 18.5V6.5a1.5 1.5 0 011.5-1.5h4.2l2 2.2H18a1.5 1.5 0 011.5 1.5v1.8M3.5 18.5l2.6-7.2a1.5 1.5 0 011.4-1h13.1a1 1 0 01.95 1.3L19.3 17.5a1.5 1.5 0 01-1.4 1H3.5z" />
      ) : (
        <path d="M3.5 7a1.5 1.5 0 011.5-1.5h4.3l2.1 2.3H19a1.5 1.5 0 011.5 1.5v8.2A1.5 1.5 0 0119 19H5a1.5 1.5 0 01-1.5-1.5V7z" />
      );
    case "star":
      return (
        <path
          d="M12 3.6l2.6 5.3 5.8.85-4.2 4.1 1 5.8L12 16.9l-5.2 2.75 1-5.8-4.2-4.1 5.8-.85L12 3.6z"
          fill={variant ? "currentColor" : "none"}
        />
      );
    case "sparkle":
      return <><path d="M10 3.5l1.7 5 5 1.7-5 1.7-1.7 5-1.7-5-5-1.7 5-1.7 1.7-5z" /><path d="M18 14.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8.8-2.2z" /></>;
    case "tag":
      return <><path d="M3.8 12.6V4.8a1 1 0 011-1h7.8l7.6 7.6a1.4 1.4 0 010 2l-6.2 6.2a1.4 1.4 0 01-2 0L3.8 12.6z" /><circle cx="8.6" cy="8.6" r="1.5" /></>;
    case "grid":
      return <><rect x="4" y="4" width="6.5" height="6.5" rx="1.8" /><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.8" /><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.8" /><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.8" /></>;
    case "list":
      return <><path d="M9 6.5h11M9 12h11M9 17.5h11" /><circle cx="4.8" cy="6.5" r=".9" /><circle cx="4.8" cy="12" r=".9" /><circle cx="4.8" cy="17.5" r=".9" /></>;
    case "frame":
      return <><rect x="3.5" y="4.5" width="17" height="15" rx="2.5" /><path d="M6.5 16l3.5-4 2.8 3 2.2-2.5 2.5 3.5" /></>;
    case "plus":
      return <path d="M12 5v14M5 12h14" />;
    case "refresh":
      return <><path d="M19.5 11A7.5 7.5 0 006.3 6.6L4.5 8.4" /><path d="M4.5 4.5v3.9h3.9" /><path d="M4.5 13a7.5 7.5 0 0013.2 4.4l1.8-1.8" /><path d="M19.5 19.5v-3.9h-3.9" /></>;
    case "sun":
      return <><circle cx="12" cy="12" r="4" /><path d="M12 2.8v2.1M12 19.1v2.1M2.8 12h2.1M19.1 12h2.1M5.5 5.5l1.5 1.5M17 17l1.5 1.5M5.5 18.5L7 17M17 7l1.5-1.5" /></>;
    case "moon":
      return <path d="M19.5 14.6A8 8 0 019.4 4.5a8 8 0 1010.1 10.1z" />;
    case "lock":
      return <><rect x="5" y="10.5" width="14" height="10" rx="2.2" /><path d="M8 10.5V8a4 4 0 018 0v2.5M12 14.5v2.2" /></>;
    case "close":
      return <path d="M6.5 6.5l11 11M17.5 6.5l-11 11" />;
    case "eye":
      return <><path d="M2.8 12S6.2 5.5 12 5.5 21.2 12 21.2 12 17.8 18.5 12 18.5 2.8 12 2.8 12z" /><circle cx="12" cy="12" r="2.8" /></>;
    case "check":
      return <path d="M5 12.5l4.5 4.5L19 7.5" />;
    case "trash":
      return <><path d="M4.5 6.8h15M9.5 6.8V4.8a1 1 0 011-1h3a1 1 0 011 1v2" /><path d="M6.5 6.8l.9 12a1.5 1.5 0 001.5 1.4h6.2a1.5 1.5 0 001.5-1.4l.9-12M10.2 10.5v6M13.8 10.5v6" /></>;
    case "updown":
      return <path d="M8 4.5v15M8 19.5l-3.5-3.5M8 19.5l3.5-3.5M16 19.5v-15M16 4.5L12.5 8M16 4.5L19.5 8" />;
    case "left":
      return <path d="M14.5 5.5L8 12l6.5 6.5" />;
    case "right":
      return <path d="M9.5 5.5L16 12l-6.5 6.5" />;
    case "note":
      return <><path d="M6 3.5h8.5l4 4V19a1.5 1.5 0 01-1.5 1.5H6A1.5 1.5 0 014.5 19V5A1.5 1.5 0 016 3.5z" /><path d="M14 3.5V8h4.5M8 12.5h8M8 16h5.5" /></>;
    case "info":
      return <><circle cx="12" cy="12" r="8.5" /><path d="M12 11v5.5" /><circle cx="12" cy="7.8" r=".6" fill="currentColor" /></>;
    case "open":
      return <><path d="M13.5 4.5h6v6M19.5 4.5l-8 8" /><path d="M18 13.5v4.5a1.5 1.5 0 01-1.5 1.5H6A1.5 1.5 0 014.5 18V7.5A1.5 1.5 0 016 6h4.5" /></>;
    case "reveal":
      return <><path d="M3.5 7a1.5 1.5 0 011.5-1.5h4.3l2.1 2.3H19a1.5 1.5 0 011.5 1.5v8.2A1.5 1.5 0 0119 19H5a1.5 1.5 0 01-1.5-1.5V7z" /><path d="M9 13.5h6M12.5 11l2.5 2.5-2.5 2.5" /></>;
    case "layers":
      return <><path d="M12 3.8l8.5 4.4L12 12.6 3.5 8.2 12 3.8z" /><path d="M3.5 12.2l8.5 4.4 8.5-4.4" /><path d="M3.5 16l8.5 4.4 8.5-4.4" /></>;
    case "tree":
      return <><rect x="3" y="9.5" width="5" height="5" rx="1.5" /><rect x="16" y="3.5" width="5" height="4" rx="1.3" /><rect x="16" y="10" width="5" height="4" rx="1.3" /><rect x="16" y="16.5" width="5" height="4" rx="1.3" /><path d="M8 12h3.5M11.5 5.5V18.5M11.5 5.5H16M11.5 12H16M11.5 18.5H16" /></>;
    case "copy":
      return <><rect x="8.5" y="8.5" width="11" height="11" rx="2.2" /><path d="M15.5 8.5V6a1.5 1.5 0 00-1.5-1.5H6A1.5 1.5 0 004.5 6v8A1.5 1.5 0 006 15.5h2.5" /></>;
    case "minus":
      return <path d="M5 12h14" />;
    case "fit":
      return <path d="M4.5 9V4.5H9M15 4.5h4.5V9M19.5 15v4.5H15M9 19.5H4.5V15" />;
    case "download":
      return <path d="M12 4v11M7.5 10.5L12 15l4.5-4.5M5 19.5h14" />;
    case "pen":
      return <><path d="M15.5 4.8l3.7 3.7L8.6 19.1l-4.4.7.7-4.4L15.5 4.8z" /><path d="M13.5 6.8l3.7 3.7" /></>;
    case "play":
      return <path d="M8 5.5v13l10.5-6.5L8 5.5z" fill="currentColor" />;
    case "pause":
      return <><rect x="6.5" y="5" width="3.8" height="14" rx="1" fill="currentColor" /><rect x="13.7" y="5" width="3.8" height="14" rx="1" fill="currentColor" /></>;
    case "sliders":
      return <><path d="M4.5 7h15M4.5 12h15M4.5 17h15" /><circle cx="9" cy="7" r="2" fill="var(--panel, #111316)" /><circle cx="15.5" cy="12" r="2" fill="var(--panel, #111316)" /><circle cx="7.5" cy="17" r="2" fill="var(--panel, #111316)" /></>;
    case "undo":
      return <><path d="M9 14.5L4.5 10 9 5.5" /><path d="M4.5 10h10a5 5 0 010 10H11" /></>;
    case "palette":
      return <><path d="M12 3.5a8.5 8.5 0 000 17c1.2 0 1.8-.8 1.8-1.7 0-1.2-1-1.6-1-2.6 0-1 .8-1.7 1.8-1.7h2.2a3.7 3.7 0 003.7-3.7C20.5 6.7 16.7 3.5 12 3.5z" /><circle cx="7.8" cy="11.5" r="1.1" /><circle cx="10" cy="7.6" r="1.1" /><circle cx="14.6" cy="7.8" r="1.1" /></>;
    case "alert":
      return <><path d="M10.3 4.6L2.9 17.5A2 2 0 004.6 20.5h14.8a2 2 0 001.7-3L13.7 4.6a2 2 0 00-3.4 0z" /><path d="M12 9.5v4.5" /><circle cx="12" cy="17" r=".6" fill="currentColor" /></>;
    case "image":
      return <><rect x="3.5" y="4.5" width="17" height="15" rx="2.5" /><circle cx="9" cy="9.5" r="1.6" /><path d="M4.5 17.5l4.8-4.8 3.2 3.2 2.5-2.5 4.5 4.5" /></>;
    case "video":
      return <><rect x="3" y="6.5" width="12.5" height="11" rx="2.2" /><path d="M15.5 10.5l5.5-3v9l-5.5-3" /></>;
    case "pdf":
      return <><path d="M6 3.5h8.5l4 4V19a1.5 1.5 0 01-1.5 1.5H6A1.5 1.5 0 014.5 19V5A1.5 1.5 0 016 3.5z" /><path d="M14 3.5V8h4.5M8 13h8M8 16.5h6" /></>;
    case "doc":
      return <><path d="M6 3.5h8.5l4 4V19a1.5 1.5 0 01-1.5 1.5H6A1.5 1.5 0 014.5 19V5A1.5 1.5 0 016 3.5z" /><path d="M14 3.5V8h4.5M8 11.5h8M8 14.5h8M8 17.5h5" /></>;
    case "audio":
      return <><path d="M9 17.5V5.5l10-2v12" /><circle cx="6.5" cy="17.5" r="2.5" /><circle cx="16.5" cy="15.5" r="2.5" /></>;
    case "design":
      return <><path d="M12 3.5l6 8.5-6 8.5-6-8.5 6-8.5z" /><circle cx="12" cy="12.5" r="1.6" /><path d="M12 3.5v7.4" /></>;
    case "file":
      return <><path d="M6 3.5h8.5l4 4V19a1.5 1.5 0 01-1.5 1.5H6A1.5 1.5 0 014.5 19V5A1.5 1.5 0 016 3.5z" /><path d="M14 3.5V8h4.5" /><circle cx="8.5" cy="14.5" r=".5" fill="currentColor" /><circle cx="12" cy="14.5" r=".5" fill="currentColor" /><circle cx="15.5" cy="14.5" r=".5" fill="currentColor" /></>;
  }
}

export function Icon({ name, size = 16, className, style, variant = false }: IconProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.7}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      className={className}
      style={style}
    >
      {drawing(name, variant)}
    </svg>
  );
}

const KIND_ICONS: Record<string, IconName> = {
  image: "image",
  raw: "image",
  video: "video",
  pdf: "pdf",
  doc: "doc",
  audio: "audio",
  psd: "design",
};

/** The icon of an asset kind; kinds without a drawing of their own get the plain file. */
export function kindIcon(kind: string): IconName {
  return KIND_ICONS[kind] ?? "file";
}

export function KindIcon({ kind, ...rest }: Omit<IconProps, "name"> & { kind: string }) {
  return <Icon name={kindIcon(kind)} {...rest} />;
}

/** The brand mark: a node with three children on the accent square. */
export function BrandMark({ size = 26 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 28 28" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id="corvel-brand-grad" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#D7FF5A" />
          <stop offset="1" stopColor="#A6E01E" />
        </linearGradient>
      </defs>
      <rect width="28" height="28" rx="8" fill="url(#corvel-brand-grad)" />
      <g stroke="#101403" strokeWidth="1.7" strokeLinecap="round" fill="none">
        <path d="M10.5 14L17.6 8.2M10.5 14h7.1M10.5 14l7.1 5.8" />
      </g>
      <circle cx="8.5" cy="14" r="2.5" fill="#101403" />
      <g fill="#101403" opacity="0.9">
        <circle cx="19.5" cy="8" r="2.1" />
        <circle cx="19.5" cy="14" r="2.1" />
        <circle cx="19.5" cy="20" r="2.1" />
      </g>
    </svg>
  );
}
