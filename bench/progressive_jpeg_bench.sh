#!/usr/bin/env bash
# Peak memory with big progressive JPEGs: twelve 8000 x 8000 progressive JPEGs with full-resolution
# colour (ImageMagick's convert -interlace Plane), a scan of them through corvel-invoke, and their
# thumbnails made through the window's picture queue (bench_progressive_jpeg_bench). Builds Release
# in build-release/ (without the window). Targets: the scan at most 512 MB, the thumbnails 1 GB.
#   bench/progressive_jpeg_bench.sh [WORK_DIR]   pictures in WORK_DIR are made once and reused
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" -j 8 --target corvel-invoke bench_progressive_jpeg_bench >&2
if [[ $# -ge 1 ]]; then
  work=$1
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/pictures"
for i in $(seq -w 1 12); do
  f="$work/pictures/big-$i.jpg"
  # Smooth shading under noise of its own per file, quality 92 (no chroma subsampling).
  [[ -s "$f" ]] || convert -size 8000x8000 -seed "$i" gradient:"#c04020-#2040c0" -attenuate 0.3 +noise Gaussian \
    -quality 92 -interlace Plane "$f"
done

peak() {  # the peak resident memory in MB from /usr/bin/time -v's report
  awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$1"
}
export CORVEL_DATA_DIR="$work/data"
rm -rf "$CORVEL_DATA_DIR"
mkdir -p "$CORVEL_DATA_DIR"
lib=$("$build/corvel-invoke" add_library "{\"path\":\"$work/pictures\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
/usr/bin/time -v "$build/corvel-invoke" scan_library "{\"libraryId\":$lib}" >"$work/scan.json" 2>"$work/scan.time"
echo "scan of twelve progressive 8000x8000 JPEGs: peak $(peak "$work/scan.time") MB (target 512 MB): $(cat "$work/scan.json")"
/usr/bin/time -v "$build/bench_progressive_jpeg_bench" "$lib" 2>"$work/thumbs.time"
echo "thumbnails of the twelve through the picture queue: peak $(peak "$work/thumbs.time") MB of the process (target 1024 MB)"
