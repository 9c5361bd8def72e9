#!/usr/bin/env bash
# Duplicate finding beside jdupes, rdfind, fdupes and rmlint, one after another on the same
# generated tree with a warm page cache; checks that every tool reports the same groups.
#
# The other tools are for this benchmark only (scripts/setup does not install them):
#   apt-get install jdupes rdfind fdupes rmlint time
# Usage: bench/duplicates_bench.sh [build-dir] [work-dir]
#   A work-dir that already holds a generated tree is reused. MAKE_TREE_ARGS passes options to
#   make_duplicate_tree.py (for a quick run: MAKE_TREE_ARGS="--files 2000 --groups 300 --scale 0.1").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
bin="$build/bench_duplicates_bench"
runs=3

for tool in jdupes rdfind fdupes rmlint /usr/bin/time python3 "$bin"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (apt-get install jdupes rdfind fdupes rmlint time)" >&2; exit 2; }
done

work=${2:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
tree="$work/tree"
out="$work/out"
mkdir -p "$out"
if [ ! -f "$work/expected-groups.json" ]; then
  rm -rf "$tree"
  # shellcheck disable=SC2086
  python3 "$here/make_duplicate_tree.py" "$tree" ${MAKE_TREE_ARGS:-} | tee "$work/tree.txt"
fi
rm -rf "$work/data"
"$bin" index "$work/data" "$tree"

# Warm cache: every tool then reads from memory.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

# Runs one tool $runs times; keeps the median wall time and the peak resident size of that run.
measure() {
  local name=$1
  shift
  local i
  for i in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$out/$name.time.$i" "$@"
  done
  sort -n "$out/$name".time.* | sed -n "$(((runs + 1) / 2))p" >"$out/$name.time"
}

measure corvel "$bin" find "$work/data" "$out/corvel.txt" 2>"$out/corvel.log"
measure jdupes sh -c 'exec jdupes -r -q "$1" >"$2"' - "$tree" "$out/jdupes.txt"
measure rdfind rdfind -dryrun true -outputname "$out/rdfind.txt" "$tree" >/dev/null
measure fdupes sh -c 'exec fdupes -r -q "$1" >"$2"' - "$tree" "$out/fdupes.txt"
measure rmlint rmlint -T duplicates -o json:"$out/rmlint.json" "$tree" >/dev/null

echo
echo "tree: $(cat "$work/tree.txt")"
sed -n '$p' "$out/corvel.log"
echo
read -r ours_s ours_kb <"$out/corvel.time"
printf '%-10s %10s %12s %10s\n' tool "wall s" "peak MiB" "vs corvel"
for name in corvel jdupes rdfind fdupes rmlint; do
  read -r s kb <"$out/$name.time"
  awk -v n="$name" -v s="$s" -v kb="$kb" -v o="$ours_s" \
    'BEGIN { printf "%-10s %10.2f %12.1f %9.1fx\n", n, s, kb / 1024, (o > 0 ? s / o : 0) }'
done
echo
python3 "$here/compare_duplicate_groups.py" "$work/expected-groups.json" \
  blank:"$out/corvel.txt" blank:"$out/jdupes.txt" rdfind:"$out/rdfind.txt" blank:"$out/fdupes.txt" \
  rmlint:"$out/rmlint.json"
