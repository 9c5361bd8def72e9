#!/usr/bin/env bash
# The page on libraries of 100,000 files in the real window under Xvfb: time from process start
# to the store holding every asset (the page's "boot:ok" trace line), and the time of a local
# kind filter and of sort changes (marks the page sends with --page-bench). Two libraries: the
# scan benchmark's tree, and 100,000 empty files with Chinese names, where the name sort leans
# on the collator.
# Usage: bench/page_bench.sh [build-dir] [tree-dir]
# A tree-dir that already holds a generated tree is reused; otherwise the scan benchmark's
# generator builds one (about 1 GB) in a temporary folder, removed afterwards.
set -euo pipefail
build=${1:-build}
runs=3
work=$(mktemp -d)
pid=
xvfb=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
tree=${2:-$work/tree}
[[ -d "$tree/files" && -d "$tree/images" ]] || "$build/bench_scan_bench" --tree "$tree" --generate

python3 - "$work/zh" <<'PY'
import os, sys
words = ["海边日落", "森林", "城市夜景", "细节", "人像", "河流", "山峰", "雪景", "派对", "婚礼",
         "街道", "花园", "草图", "标志", "海报", "初稿", "终稿", "扫描", "发票", "IMG"]
for d in range(1000):
    folder = os.path.join(sys.argv[1], f"组{d:04d}")
    os.makedirs(folder)
    for i in range(100):
        n = d * 100 + i
        name = f"{words[(n * 7) % 20]}{words[(n * 13) % 20]}_{(n * 7919) % 100000}.txt"
        open(os.path.join(folder, name), "w").close()
PY

# One X server for every run, so that its start is not counted in the page's.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

bench_library() { # folder label
  export CORVEL_DATA_DIR="$work/data-$2"
  local scan_start scan_end total log
  scan_start=$(date +%s%N)
  "$build/corvel" --add-library "$1" >"$work/add.json"
  scan_end=$(date +%s%N)
  total=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["scan"]["total"])' "$work/add.json")
  echo "$2: $total files, first scan $(((scan_end - scan_start) / 1000000)) ms"
  log="$CORVEL_DATA_DIR/ui-trace.log"
  for run in $(seq "$runs"); do
    rm -f "$log"
    local start_ns
    start_ns=$(date +%s%N)
    "$build/corvel" --page-bench >"$work/run.log" 2>&1 &
    pid=$!
    for _ in $(seq 1200); do
      grep -q 'bench:done' "$log" 2>/dev/null && break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    if ! grep -q 'bench:done' "$log"; then
      echo "$2 run $run: the page did not finish"
      tail -5 "$work/run.log"
      exit 1
    fi
    python3 - "$log" "$start_ns" "$2 run $run" <<'PY'
import re, sys
from datetime import datetime
log, start_ns, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def at(line):
    stamp = re.match(r"\[([^\]]+)\]", line).group(1)
    return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() * 1000
lines = open(log, encoding="utf-8").read().splitlines()
boot = next(l for l in lines if " boot:ok " in l)
assets = re.search(r"assets=(\d+)", boot).group(1)
print(f"{label}: store loaded {at(boot) - start_ns / 1e6:.0f} ms after process start ({assets} assets; target <= 2500)")
for l in lines:
    m = re.search(r"bench:recompute (\S+) shown=(\d+) ms=([\d.]+) frame_ms=([\d.]+)", l)
    if m:
        print(f"{label}:   {m.group(1)}: recompute {m.group(3)} ms, to next frame {m.group(4)} ms"
              f" ({m.group(2)} shown; target <= 300)")
PY
  done
}

bench_library "$tree" tree
bench_library "$work/zh" chinese-names
