// Display labels of asset kinds; an unknown kind shows as its key.

export const kindLabels: Record<string, string> = {
  image: "图片",
  video: "视频",
  pdf: "PDF",
  doc: "文档",
  audio: "音频",
  psd: "设计稿",
  raw: "RAW",
  font: "字体",
  code: "代码",
  archive: "压缩包",
  other: "其他",
};

export function kindLabel(kind: string): string {
  return Object.hasOwn(kindLabels, kind) ? kindLabels[kind] : kind;
}
