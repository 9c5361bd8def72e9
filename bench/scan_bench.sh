#!/usr/bin/env bash
# Runs the scan benchmark on a generated tree of 100,000 files (about 1 GB), beside GNU find
# reading the same metadata as an outside reference for the walk.
# Then the first scan of 1,000,000 empty files in 10,000 folders with its peak memory.
# Usage: bench/scan_bench.sh [build-dir] [tree-dir]
# A tree-dir that already holds a generated tree is reused; otherwise one is generated in a
# temporary folder and removed afterwards. The million files go to SCAN_BENCH_MILLION (kept, and
# reused when they are there), else to a temporary folder. find comes with Debian's base system (findutils);
# nothing else is needed.
set -euo pipefail
build=${1:-build}
bin="$build/bench_scan_bench"
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=${2:-$work/tree}
million=${SCAN_BENCH_MILLION:-$work/million}
[[ -d "$tree/files" && -d "$tree/images" ]] || "$bin" --tree "$tree" --generate

find "$tree" -printf '%s %T@\n' >/dev/null # warm the page cache
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  find "$tree" -printf '%s %T@\n' >/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
median_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
awk -v us="$median_us" -v n="$runs" \
  'BEGIN { printf "find -printf %%s %%T@ (outside reference): median of %d runs %.1f ms (process start included)\n", n, us / 1000 }'

"$bin" --tree "$tree" --runs "$runs" --find-ms "$(awk -v us="$median_us" 'BEGIN { print us / 1000 }')"
echo
"$bin" --million "$million"
