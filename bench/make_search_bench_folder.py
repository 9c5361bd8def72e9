#!/usr/bin/env python3
"""Writes the sample folder of the search benchmark (corvel --search-bench).

About 2,000 files by default: small real PNG images in a dozen colours, videos, documents,
PDFs, audio and other files, named with the words the benchmark searches for (海报, 设计,
会议), every file with its own modification time, and a few exact copies so the duplicate
finder and the cleanup preview have groups to work on.
"""
import argparse
import os
import random
import struct
import zlib

COLOURS = [
    (220, 30, 30), (240, 140, 20), (235, 220, 40), (40, 170, 60), (30, 160, 160), (40, 80, 220),
    (130, 50, 190), (230, 110, 170), (120, 80, 40), (20, 20, 20), (245, 245, 245), (128, 128, 128),
]
WORDS = ["海报", "设计", "会议", "草图", "旅行", "产品", "封面", "合同"]
# (kind folder, extension, share of the files)
KINDS = [("图片", "png", 0.45), ("视频", "mp4", 0.10), ("文档", "txt", 0.15), ("文档", "md", 0.05),
         ("PDF", "pdf", 0.08), ("音频", "mp3", 0.07), ("其他", "zip", 0.05), ("其他", "bin", 0.05)]


def png(width, height, rgb, serial):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    row = b"\x00" + bytes(rgb) * width
    raw = row * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"tEXt", b"Comment\x00" + str(serial).encode()) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def content(ext, serial, rnd):
    if ext == "png":
        return png(rnd.randint(8, 24), rnd.randint(8, 24), rnd.choice(COLOURS), serial)
    if ext in ("txt", "md"):
        return ("会议纪要 %d\n" % serial + "设计评审与海报排期。\n" * rnd.randint(1, 20)).encode()
    if ext == "pdf":
        return b"%PDF-1.4\n% sample " + str(serial).encode() + b"\n%%EOF\n"
    return serial.to_bytes(8, "little") + rnd.randbytes(rnd.randint(256, 4096))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--copies", type=int, default=40, help="exact copies among the files")
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    copies = min(args.copies, args.files // 2)
    originals = args.files - copies
    base_mtime = 1_700_000_000
    written = []
    for i in range(originals):
        r = rnd.random()
        for folder, ext, share in KINDS:
            r -= share
            if r < 0:
                break
        word = WORDS[i % len(WORDS)]
        rel = os.path.join(folder, word, "%s-%05d.%s" % (word, i, ext))
        data = content(ext, i, rnd)
        written.append((rel, data))
    for j in range(copies):
        rel, data = written[(j * 37) % originals]
        stem, ext = os.path.splitext(os.path.basename(rel))
        written.append((os.path.join("副本", "%s-副本%d%s" % (stem, j, ext)), data))
    for n, (rel, data) in enumerate(written):
        path = os.path.join(args.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (base_mtime + n * 60, base_mtime + n * 60))
    print("%d files (%d copies) in %s" % (len(written), copies, args.root))


if __name__ == "__main__":
    main()
