#!/usr/bin/env bash
# Runs the scan benchmark on a generated tree of 100,000 files (about 1 GB), beside GNU find
# reading the same metadata as an outside reference for the walk.
# Usage: bench/scan_bench.sh [build-dir] [tree-dir]
# A tree-dir that already holds a generated tree is reused; otherwise one is generated in a
# temporary folder and removed afterwards. find comes with Debian's base system (findutils);
# nothing else is needed.
set -euo pipefail
build=${1:-build}
bin="$build/bench_scan_bench"
runs=5
if [[ $# -ge 2 ]]; then
  tree=$2
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tree="$work/tree"
fi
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

"$bin" --tree "$tree" --runs "$runs"
