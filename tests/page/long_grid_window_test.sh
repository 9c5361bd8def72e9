#!/bin/bash
# A library long enough that the grid draws only the rows near the view: scrolled with the mouse
# wheel, the drawn rows follow the view and some card lies inside it. The page writes the
# boxes of the scrolling box, the grid and its first and last drawn cards to the trace (--trace-boxes).
#   tests/page/long_grid_window_test.sh CORVEL_EXE
set -u
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
: >"$trace"
mkdir -p "$work/long/a" "$work/long/b"
for i in $(seq 1 1200); do : >"$work/long/a/file$i.txt"; : >"$work/long/b/note$i.md"; done
"$exe" --add-library "$work/long" >"$work/add.json" 2>&1 || { echo "FAIL: add library: $(cat "$work/add.json")"; exit 1; }

box() {  # SELECTOR -> "y h" from the last boxes line, or nothing
  grep -a 'boxes: ' "$trace" | tail -1 | tr ' ' '\n' | grep -F -- "$1=" | head -1 |
    awk -F'[=,]' '$2 != "none" { print $3, $5 }'
}
covered() {  # the drawn cards, from the first to the last, reach over the scrolling box
  local fy fh ly lh vy vh
  read -r fy fh <<<"$(box .asset-card)"
  read -r ly lh <<<"$(box .asset-card:last-child)"
  read -r vy vh <<<"$(box .lib-content)"
  [ -n "${fy:-}" ] && [ -n "${ly:-}" ] && [ -n "${vy:-}" ] && [ "$fy" -lt $((vy + vh)) ] && [ $((ly + lh)) -gt "$vy" ]
}
"$exe" "--trace-boxes=.lib-content|.asset-grid|.asset-card|.asset-card:last-child" >"$work/out.log" 2>&1 &
cpid=$!
wait_for 60 covered || fail "no cards over the view before scrolling ($(grep -a 'boxes: ' "$trace" | tail -1))"
# How far the grid has been scrolled: the box's top less the grid's.
scrolled() {
  local gy vy _h
  read -r gy _h <<<"$(box .asset-grid)"
  read -r vy _h <<<"$(box .lib-content)"
  echo $((vy - ${gy:-$vy}))
}
# Scrolled by the wheel past every row drawn at the start (they reach about 2,500 px down), a
# step at a time until the trace shows it, so a loaded window takes every step.
xdotool mousemove 700 500
for _ in $(seq 200); do
  [ "$(scrolled)" -gt 4000 ] && break
  xdotool click 5
  sleep 0.1
done
[ "$(scrolled)" -gt 4000 ] || fail "the wheel did not scroll the grid ($(grep -a 'boxes: ' "$trace" | tail -1))"
wait_for 30 covered || fail "after scrolling the drawn cards do not reach over the view ($(grep -a 'boxes: ' "$trace" | tail -1))"

[ $fails -eq 0 ] && echo "long grid window test passed" || echo "$fails failure(s)"
exit $((fails > 0))
