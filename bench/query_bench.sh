#!/usr/bin/env bash
# Runs the search benchmark beside Debian's sqlite3 shell printing the same every-asset rows as
# JSON from the same generated catalogue. Usage: bench/query_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$build/bench_query_bench"
runs=9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/catalogue.sqlite"

"$bin" --db "$db" --generate
sql=$("$bin" --every-asset-sql)

sqlite3 -json "$db" "$sql" >/dev/null  # warm the page cache
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  sqlite3 -json "$db" "$sql" >/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
median_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
sqlite3_ms=$(awk -v us="$median_us" 'BEGIN { printf "%.2f", us / 1000 }')
bytes=$(sqlite3 -json "$db" "$sql" | wc -c)
echo "sqlite3 -json: median of $runs runs ${sqlite3_ms} ms, $bytes bytes (process start included)"

"$bin" --db "$db" --sqlite3-ms "$sqlite3_ms" --runs "$runs"
