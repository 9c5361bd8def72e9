#!/usr/bin/env bash
# Builds and runs the thumbnail benchmark beside vipsthumbnail. The comparison tool is needed
# only here, so it is installed here (Debian package libvips-tools) and not by scripts/setup.
#   bench/thumbnail_bench.sh [--data=DIR] [--iterations=N]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup
if ! command -v vipsthumbnail >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends libvips-tools >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target bench_thumbnail_bench bench_raw_font_thumbnail_bench >&2
build/bench_thumbnail_bench "$@"
exec build/bench_raw_font_thumbnail_bench "$@"
