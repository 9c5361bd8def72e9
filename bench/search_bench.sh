#!/usr/bin/env bash
# Runs the command-line search benchmark (corvel --search-bench) on the generated sample folder,
# with a temporary data folder so the user's catalogue is never touched, and prints the report's
# figures. Usage: bench/search_bench.sh [build-dir] [files]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
files=${2:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/make_search_bench_folder.py" "$work/folder" --files "$files" >/dev/null
CORVEL_DATA_DIR="$work/data" "$build/corvel" --search-bench "$work/folder" >"$work/report.json"
python3 - "$work/report.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("assets %d  scan %.2f ms  rescan %.2f ms  rescan2 %.2f ms  total %.2f ms" %
      (r["asset_count"], r["scan_ms"], r["rescan_ms"], r["rescan2_ms"], r["total_ms"]))
for q in r["queries"]:
    print("%-44s results %5d  avg %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms" %
          (q["case"], q["results"], q["avg_ms"], q["median_ms"], q["p95_ms"], q["max_ms"]))
d, c = r["duplicates"], r["cleanup_preview"]
print("duplicates: %d groups, %d files, %.2f ms (call %.2f ms)" %
      (d["group_count"], d["duplicate_files"], d["elapsed_ms"], d["total_measure_ms"]))
print("cleanup preview: %s groups, %s to remove, %.2f ms" % (c["selected_groups"], c["remove_count"], c["elapsed_ms"]))
print("colour families: " + ", ".join("%s %d" % (f["family"], f["count"]) for f in r["color_families"]))
PY
