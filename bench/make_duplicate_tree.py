#!/usr/bin/env python3
"""Writes the duplicate-finding benchmark tree and the groups it holds.

Files of one size class share their length but not their content; some differ only in the
middle (same head and tail), so a finder must read them whole to tell them apart.
"""
import argparse
import json
import os
import random


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--groups", type=int, default=3000)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every file length")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    pool = rnd.randbytes(64 << 20)

    def length():
        r = rnd.random()
        if r < 0.50:
            n = rnd.randint(1 << 10, 64 << 10)
        elif r < 0.95:
            n = rnd.randint(64 << 10, 512 << 10)
        else:
            n = rnd.randint(512 << 10, 2560 << 10)
        # Round to a few size classes so many unrelated files share a length.
        n = max(64, int(n * args.scale)) // 512 * 512
        return max(n, 512)

    serial = [0]

    def unique_content(n):
        serial[0] += 1
        head = serial[0].to_bytes(8, "little") + rnd.randbytes(24)
        off = rnd.randrange(0, len(pool) - n)
        return (head + pool[off:off + n])[:n]

    contents = []  # (content, copies)
    copies_left = args.files
    for g in range(args.groups):
        copies = 2 if g % 10 < 7 else (3 if g % 10 < 9 else 4)
        contents.append((unique_content(length()), copies))
        copies_left -= copies
    singles = []
    for i in range(copies_left):
        if i % 12 == 0 and singles and len(singles[-1]) >= 16384:
            # Same length, head and tail as the previous file; one byte differs in the middle.
            base = bytearray(singles[-1])
            base[len(base) // 2] ^= 0xFF
            singles.append(bytes(base))
        elif i % 3 == 0 and singles:
            # Same length as an earlier file, other content.
            singles.append(unique_content(len(rnd.choice(singles))))
        else:
            singles.append(unique_content(length()))

    folders = [f"d{k:03d}/s{k % 7}" for k in range(200)]
    entries = [(c, n) for c, n in contents] + [(c, 1) for c in singles]
    groups = []
    total = 0
    index = 0
    for content, copies in entries:
        paths = []
        for _ in range(copies):
            index += 1
            rel = f"{rnd.choice(folders)}/f{index:05d}.bin"
            full = os.path.join(args.root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
            total += len(content)
            paths.append(os.path.abspath(full))
        if copies > 1:
            groups.append(sorted(paths))
    groups.sort()
    with open(os.path.join(os.path.dirname(os.path.abspath(args.root)), "expected-groups.json"), "w") as f:
        json.dump(groups, f)
    print(f"{index} files, {total} bytes ({total / 2**30:.2f} GiB), {len(groups)} duplicate groups")


if __name__ == "__main__":
    main()
