#!/usr/bin/env bash
# The page on libraries of 100,000 files in the real window under Xvfb: time from process start
# to the store holding every asset (the page's "boot:ok" trace line), and the time of a local
# kind filter and of sort changes, a sidebar click, a typed search and scrolling up to the grid drawn
# with the web process's peak memory, the canvas's first frame after switching to it, and a
# double-click that expands its fullest folder (marks the page sends with --page-bench). Five
# libraries: the scan benchmark's tree; 100,000 empty files with Chinese names, where the name
# sort leans on the collator; 100,000 empty files in 100 folders of 1,000, whose canvas opens
# only the upper folders and expands 1,000 files at once; and 300,000 and 1,000,000 empty files
# in 3,000 and 10,000 folders, where the main process's peak memory is printed as well.
# Usage: bench/page_bench.sh [build-dir] [tree-dir]
# PAGE_BENCH_ONLY=tree|chinese-names|canvas|files-300k|files-1m runs that library alone.
# A tree-dir that already holds a generated tree is reused; otherwise the scan benchmark's
# generator builds one (about 1 GB) in a temporary folder, removed afterwards.
# PAGE_BENCH_RUNS=N runs each library N times (3 unless set).
# PAGE_BENCH_NO_BUS=1 starts no session bus for the runs (each then starts one of its own).
# PAGE_BENCH_KEEP=DIR keeps the generated libraries and their catalogues there, and reuses them
# (with their first scan) on the next run.
set -euo pipefail
build=${1:-build}
runs=${PAGE_BENCH_RUNS:-3}
work=$(mktemp -d)
keep=${PAGE_BENCH_KEEP:-$work}
mkdir -p "$keep"
pid=
xvfb=
bus=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null || true
  if [[ -n "$bus" ]]; then
    pkill -P "$bus" 2>/dev/null || true  # the accessibility bus it started
    kill "$bus" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
tree=${2:-$work/tree}
only=${PAGE_BENCH_ONLY:-}
if [[ -z "$only" || "$only" == tree ]]; then
  [[ -d "$tree/files" && -d "$tree/images" ]] || "$build/bench_scan_bench" --tree "$tree" --generate
fi

make_zh() {
[[ -d "$1" ]] && return 0
python3 - "$1" <<'PY'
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
}

make_canvas() {
[[ -d "$1" ]] && return 0
python3 - "$1" <<'PY'
import os, sys
kinds = ["png", "jpg", "mp4", "pdf", "txt"]
for p in range(10):
    for f in range(10):
        folder = os.path.join(sys.argv[1], f"项目{p:02d}", f"批次{f:02d}")
        os.makedirs(folder)
        for i in range(1000):
            open(os.path.join(folder, f"素材{i:04d}.{kinds[i % 5]}"), "w").close()
PY
}

make_flat() { # folder files-per-folder folders
  [[ -d "$1" ]] && return 0
  python3 - "$1.part" "$2" "$3" <<'PY'
import os, sys
root, per, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
kinds = ["jpg", "png", "mp4", "pdf", "txt", "psd", "mp3", "zip"]
for d in range(folders):
    folder = os.path.join(root, f"set{d // 100:03d}", f"batch{d:05d}")
    os.makedirs(folder)
    for i in range(per):
        n = d * per + i
        open(os.path.join(folder, f"item_{n:07d}.{kinds[n % len(kinds)]}"), "w").close()
PY
  mv "$1.part" "$1"
}

# One X server for every run, so that its start is not counted in the page's.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
# And one session bus, as a desktop has: without one every run starts its own, and the
# accessibility bus with it, before its window opens (PAGE_BENCH_NO_BUS=1 times that).
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && -z "${PAGE_BENCH_NO_BUS:-}" ]] && command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus-address" 4>"$work/bus-pid"
  bus=$(cat "$work/bus-pid")
  DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
fi

# folder label, then the targets: store loaded (ms), web process peak (MB), a filter, sort or
# click drawn (ms), a scroll jump drawn (ms, 0 for none) and the main process's peak (MB, 0 for none)
bench_library() {
  [[ -z "$only" || "$only" == "$2" ]] || return 0
  "$3" "$1"
  export CORVEL_DATA_DIR="$keep/data-$2"
  local scan_start scan_end total log
  if [[ ! -s "$keep/add-$2.json" ]]; then
    rm -rf "$CORVEL_DATA_DIR"
    scan_start=$(date +%s%N)
    "$build/corvel" --add-library "$1" >"$keep/add-$2.json.part"
    scan_end=$(date +%s%N)
    echo "$(((scan_end - scan_start) / 1000000))" >"$keep/scan-ms-$2"
    mv "$keep/add-$2.json.part" "$keep/add-$2.json"
  fi
  total=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["scan"]["total"])' "$keep/add-$2.json")
  echo "$2: $total files, first scan $(cat "$keep/scan-ms-$2") ms"
  log="$CORVEL_DATA_DIR/ui-trace.log"
  for run in $(seq "$runs"); do
    rm -f "$log"
    local start_ns
    start_ns=$(date +%s%N)
    "$build/corvel" --page-bench >"$work/run.log" 2>&1 &
    pid=$!
    for _ in $(seq 3000); do
      grep -q 'bench:done' "$log" 2>/dev/null && break
      sleep 0.1
    done
    local main_kb
    main_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    local web_kb=0 kb child
    for child in $(pgrep -P "$pid" 2>/dev/null); do
      if grep -q WebProcess "/proc/$child/cmdline" 2>/dev/null; then
        kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
        [[ ${kb:-0} -gt $web_kb ]] && web_kb=$kb
      fi
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    if ! grep -q 'bench:done' "$log"; then
      echo "$2 run $run: the page did not finish"
      tail -5 "$work/run.log"
      exit 1
    fi
    python3 - "$log" "$start_ns" "$2 run $run" "$web_kb" "$main_kb" "${@:4}" <<'PY'
import re, sys
from datetime import datetime
log, start_ns, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
web_kb, main_kb, store_t, web_t, click_t, scroll_t, main_t = (int(v) for v in sys.argv[4:11])
def at(line):
    stamp = re.match(r"\[([^\]]+)\]", line).group(1)
    return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() * 1000
lines = open(log, encoding="utf-8").read().splitlines()
boot = next(l for l in lines if " boot:ok " in l)
assets = re.search(r"assets=(\d+)", boot).group(1)
print(f"{label}: store loaded {at(boot) - start_ns / 1e6:.0f} ms after process start ({assets} assets; target <= {store_t})")
for l in lines:
    m = re.search(r"bench:recompute (\S+) shown=(\d+) ms=([\d.]+) frame_ms=([\d.]+)", l)
    if m:
        print(f"{label}:   {m.group(1)}: recompute {m.group(3)} ms, to next frame {m.group(4)} ms"
              f" ({m.group(2)} shown; target <= {click_t})")
    m = re.search(r"bench:canvas first-frame nodes=(\d+) ms=([\d.]+)(.*)", l)
    if m:
        print(f"{label}:   canvas first frame {m.group(2)} ms ({m.group(1)} nodes drawn{m.group(3)}; target <= 1500)")
    m = re.search(r"bench:canvas expand files=(\d+) was_collapsed=(\w+) nodes=(\d+)->(\d+) ms=([\d.]+)(.*)", l)
    if m:
        print(f"{label}:   canvas expand of a folder of {m.group(1)} files {m.group(5)} ms"
              f" (collapsed before: {m.group(2)}; nodes drawn {m.group(3)} -> {m.group(4)}{m.group(6)}; target <= 300)")
    if "bench:canvas expand skipped" in l:
        print(f"{label}:   canvas expand skipped")
    m = re.search(r"bench:probe idle=([\d.]+) scroll1=([\d.]+)", l)
    if m:
        print(f"{label}:   two idle frames {m.group(1)} ms; a 1 px scroll drawn in {m.group(2)} ms")
    m = re.search(r"bench:ui (\S+) ms=([\d.]+) cards=(\d+) store_ms=([\d.]+)( timeout)?", l)
    if m:
        target = 1000 if m.group(1) == "search-typed" else click_t
        print(f"{label}:   {m.group(1)}: store after {m.group(4)} ms, drawn after {m.group(2)} ms,"
              f" {m.group(3)} cards in the document (target <= {target}){' TIMEOUT' if m.group(5) else ''}")
    m = re.search(r"bench:scroll (\S+) steps=(\d+) ms=(\d+) worst_step_ms=([\d.]+) most_cards=(\d+) foreign_pictures=(\d+)", l)
    if m:
        print(f"{label}:   scroll {m.group(1)} top to bottom in {m.group(2)} jumps: {m.group(3)} ms,"
              f" slowest jump drawn in {m.group(4)} ms, at most {m.group(5)} cards in the document,"
              f" {m.group(6)} showing another asset's picture"
              + (f" (target <= {scroll_t})" if scroll_t else ""))
print(f"{label}:   web process peak memory {web_kb / 1024:.0f} MB (target <= {web_t})")
print(f"{label}:   main process peak memory {main_kb / 1024:.0f} MB" + (f" (target <= {main_t})" if main_t else ""))
PY
  done
}

make_tree() { :; }
make_300k() { make_flat "$1" 100 3000; }
make_1m() { make_flat "$1" 100 10000; }

bench_library "$tree" tree make_tree 900 550 300 0 0
bench_library "$keep/zh" chinese-names make_zh 2500 800 300 0 0
bench_library "$keep/canvas" canvas make_canvas 2500 800 300 0 0
bench_library "$keep/files-300k" files-300k make_300k 1800 650 300 0 0
bench_library "$keep/files-1m" files-1m make_1m 6000 1300 800 100 1024
