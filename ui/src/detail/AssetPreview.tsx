// The large preview of one asset by its kind, shared by the detail panel and the lightbox's stage.
// It loads once per asset (id, kind, extension) and drops answers that come after the asset changed.

import { useEffect, useState } from "react";
import { api } from "../api/client";
import type { AssetRecord } from "../api/types";
import { Icon } from "../components/Icon";
import { useThumbnail } from "../lib/useThumbnail";
import { errorText } from "../lib/errors";
import { convertFileSrc } from "../shell/shell";
import { InfoCard } from "./InfoCard";
import {
  DOC_CHAR_LIMIT,
  OPTIONAL_STEPS,
  codeLines,
  emptyPreviewData,
  loadSteps,
  previewView,
  type LoadStep,
  type PreviewData,
} from "./previewPlan";
import "./AssetPreview.css";

function urlOf(path: string | null, kind?: string): string | undefined {
  if (!path) return undefined;
  try {
    return convertFileSrc(path, kind);
  } catch {
    return undefined;
  }
}

const asPath = (answer: unknown) => (typeof answer === "string" && answer ? answer : null);

async function runStep(step: LoadStep, assetId: string): Promise<Partial<PreviewData>> {
  switch (step) {
    case "file":
      return { filePath: asPath((await api.getAssetFile(assetId))?.path) };
    case "preview":
      return { previewPath: asPath(await api.ensurePreviewImage(assetId)) };
    case "info":
      return { info: (await api.assetInfo(assetId)) ?? null };
    case "cover":
      return { coverPath: asPath(await api.ensureCover(assetId)) };
    case "doc":
      return { doc: (await api.getDocText(assetId, DOC_CHAR_LIMIT)) ?? null };
  }
}

function usePreviewData(asset: AssetRecord): [PreviewData, () => void] {
  const [data, setData] = useState<PreviewData>(emptyPreviewData);
  const { id, kind, ext } = asset;
  useEffect(() => {
    let current = true;
    setData(emptyPreviewData());
    const apply = (part: Partial<PreviewData>) => {
      if (current) setData((d) => ({ ...d, ...part }));
    };
    void (async () => {
      for (const step of loadSteps(kind, ext)) {
        try {
          apply(await runStep(step, id));
        } catch (e) {
          if (OPTIONAL_STEPS.has(step)) continue;
          apply({ error: errorText(e, "读取失败") });
          break;
        }
      }
      apply({ loading: false });
    })();
    return () => {
      current = false;
    };
  }, [id, kind, ext]);
  const onMediaError = () => setData((d) => ({ ...d, mediaError: true }));
  return [data, onMediaError];
}

/** `variant` "lightbox" changes nothing here: the stage's stylesheet enlarges the preview. */
export function AssetPreview({ asset }: { asset: AssetRecord; variant?: "lightbox" }) {
  const [data, onMediaError] = usePreviewData(asset);
  const [lineNumbers, setLineNumbers] = useState(true);
  const thumb = useThumbnail(asset);
  useEffect(() => setLineNumbers(true), [asset.id, asset.kind, asset.ext]);

  const view = previewView(asset.kind, asset.ext, data, !!thumb);

  switch (view.type) {
    case "image": {
      const src =
        view.source === "file" ? urlOf(data.filePath) : view.source === "preview" ? urlOf(data.previewPath) : thumb;
      return (
        <div className={`pv-box ${view.pdf ? "pv-pdf" : "pv-image"}`}>
          <img className={view.pdf ? "pv-img pdf" : "pv-img"} src={src} alt={asset.name} data-preview={view.pdf ? "pdf" : "image"} draggable={false} />
        </div>
      );
    }
    case "fallback":
      return (
        <div className={`pv-box ${view.box}`}>
          <div className="pv-fallback">
            <Icon name={view.icon} size={34} />
            <span>{view.text}</span>
          </div>
        </div>
      );
    case "video":
      return (
        <div className={`pv-box pv-video-box`}>
          <video
            key={asset.id}
            className="pv-video"
            src={urlOf(data.filePath, "video")}
            poster={thumb}
            controls
            preload="metadata"
            data-preview="video"
            onError={onMediaError}
          />
        </div>
      );
    case "audio": {
      const cover = urlOf(data.coverPath);
      return (
        <div className={`pv-box pv-audio`}>
          {cover ? (
            <img className="pv-cover" src={cover} alt="" data-preview="cover" draggable={false} />
          ) : (
            <div className="pv-audio-icon">
              <Icon name="audio" size={64} />
            </div>
          )}
          <audio
            key={asset.id}
            className="pv-audio-player"
            src={urlOf(data.filePath, "audio")}
            controls
            preload="metadata"
            data-preview="audio"
            style={{ width: "100%" }}
            onError={onMediaError}
          />
        </div>
      );
    }
    case "code": {
      const text = data.doc?.text ?? "";
      return (
        <div className={`pv-box doc pv-code-box`} data-testid="code-preview">
          <div className="pv-code-bar">
            <span className="pv-code-lang">{asset.ext ? asset.ext.toUpperCase() : "TEXT"}</span>
            <button
              type="button"
              className="code-lines-toggle"
              data-testid="code-lines-toggle"
              title="切换行号"
              onClick={() => setLineNumbers((on) => !on)}
            >
              {lineNumbers ? "隐藏行号" : "显示行号"}
            </button>
          </div>
          {lineNumbers ? (
            <div className="doc-code-lines">
              {codeLines(text).map((line) => (
                <div className="doc-code-line" key={line.n}>
                  <span className="ln">{line.n}</span>
                  <span className="lc">{line.text}</span>
                </div>
              ))}
            </div>
          ) : (
            <pre className="doc-pre code">{text}</pre>
          )}
          {data.doc?.truncated && <div className="pv-hint">仅预览前 {DOC_CHAR_LIMIT} 字</div>}
        </div>
      );
    }
    case "doc": {
      const text = data.doc?.text ?? "";
      return (
        <div className={`pv-box doc`}>
          <pre className="doc-pre">{text === "" ? "（文档内容为空）" : text}</pre>
          {data.doc?.truncated && <div className="pv-hint">仅预览前 {DOC_CHAR_LIMIT} 字</div>}
        </div>
      );
    }
    case "card":
      return (
        <div className={`pv-box ${view.box}`}>
          <InfoCard
            asset={asset}
            info={data.info}
            title={view.title}
            reason={view.reason}
            cover={view.cover ? urlOf(data.coverPath) : undefined}
            sample={view.sample ? thumb : undefined}
          />
        </div>
      );
  }
}
