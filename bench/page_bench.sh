#!/usr/bin/env bash
# The page on a library of 100,000 files in the real window under Xvfb: time from process start to
# the store holding every asset (the page's "boot:ok" trace line), and the time of a local kind
# filter and of sort changes (marks the page sends with --page-bench); then through the screens: a
# kind clicked in the sidebar, a sort chosen and a search typed in the toolbar, each up to the grid
# drawn, scrolling the grid and the list from top to bottom, the most cards ever in the document,
# and the web process's peak memory.
# Usage: bench/page_bench.sh [build-dir] [tree-dir]
# A tree-dir that already holds a generated tree is reused; otherwise the scan benchmark's
# generator builds one (about 3 GB) in a temporary folder, removed afterwards.
set -euo pipefail
build=${1:-build}
runs=3
work=$(mktemp -d)
cleanup() {
  [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null || true
  [[ -n "${xvfb:-}" ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
tree=${2:-$work/tree}
[[ -d "$tree/files" && -d "$tree/images" ]] || "$build/bench_scan_bench" --tree "$tree" --generate

export CORVEL_DATA_DIR="$work/data"
scan_start=$(date +%s%N)
"$build/corvel" --add-library "$tree" >"$work/add.json"
scan_end=$(date +%s%N)
total=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["scan"]["total"])' "$work/add.json")
echo "library: $total files, first scan $(((scan_end - scan_start) / 1000000)) ms"

# One X server for every run, so that its start is not counted in the page's.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

log="$CORVEL_DATA_DIR/ui-trace.log"
for run in $(seq "$runs"); do
  rm -f "$log"
  start_ns=$(date +%s%N)
  "$build/corvel" --page-bench >"$work/run.log" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do
    grep -q 'bench:done' "$log" 2>/dev/null && break
    sleep 0.1
  done
  web_kb=0
  for child in $(pgrep -P "$pid" 2>/dev/null); do
    if grep -q WebProcess "/proc/$child/cmdline" 2>/dev/null; then
      kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
      [[ ${kb:-0} -gt $web_kb ]] && web_kb=$kb
    fi
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  grep -q 'bench:done' "$log" || { echo "run $run: the page did not finish (see $work/run.log)"; tail -5 "$work/run.log"; exit 1; }
  python3 - "$log" "$start_ns" "$run" "$web_kb" <<'PY'
import re, sys
from datetime import datetime
log, start_ns, run, web_kb = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def at(line):
    stamp = re.match(r"\[([^\]]+)\]", line).group(1)
    return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() * 1000
lines = open(log, encoding="utf-8").read().splitlines()
start_ms = start_ns / 1e6
boot = next(l for l in lines if " boot:ok " in l)
assets = re.search(r"assets=(\d+)", boot).group(1)
print(f"run {run}: store loaded {at(boot) - start_ms:.0f} ms after process start ({assets} assets; target <= 2500)")
for l in lines:
    m = re.search(r"bench:recompute (\S+) shown=(\d+) ms=([\d.]+) frame_ms=([\d.]+)", l)
    if m:
        print(f"run {run}:   {m.group(1)}: recompute {m.group(3)} ms, to next frame {m.group(4)} ms"
              f" ({m.group(2)} shown; target <= 300)")
targets = {"search-typed": 1000}
for l in lines:
    m = re.search(r"bench:probe idle=([\d.]+) scroll1=([\d.]+)", l)
    if m:
        print(f"run {run}:   two idle frames {m.group(1)} ms; a 1 px scroll drawn in {m.group(2)} ms")
for l in lines:
    m = re.search(r"bench:ui (\S+) ms=([\d.]+) cards=(\d+) store_ms=([\d.]+)( timeout)?", l)
    if m:
        target = targets.get(m.group(1), 300)
        print(f"run {run}:   {m.group(1)}: store after {m.group(4)} ms, drawn after {m.group(2)} ms,"
              f" {m.group(3)} cards in the document (target <= {target}){' TIMEOUT' if m.group(5) else ''}")
    m = re.search(r"bench:scroll (\S+) steps=(\d+) ms=(\d+) worst_step_ms=([\d.]+) most_cards=(\d+)", l)
    if m:
        print(f"run {run}:   scroll {m.group(1)} top to bottom in {m.group(2)} jumps: {m.group(3)} ms,"
              f" slowest jump drawn in {m.group(4)} ms, at most {m.group(5)} cards in the document")
print(f"run {run}:   web process peak memory {web_kb / 1024:.0f} MB (target < 800)")
PY
done
