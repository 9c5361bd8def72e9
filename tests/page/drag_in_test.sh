#!/bin/bash
# Files dragged onto the real window from another program (XTest through xdotool, Xvfb of its own):
# two outside files dropped on the page open the drop dialog as an import and Enter copies both into
# the library; a library file reached through a link to the library folder is moved, not copied.
#   tests/page/drag_in_test.sh CORVEL_EXE [SHOT_DIR]    screenshots are kept in SHOT_DIR when given
set -u
exe=$(realpath "$1")
invoke=$(dirname "$exe")/corvel-invoke
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
screen=1600x1000
. "$here/window_lib.sh"
shot() {
  import -window root "$work/$1.png" 2>/dev/null
  [ -n "$shots" ] && cp "$work/$1.png" "$shots/"
}

mkdir -p "$work/outside"
convert -size 48x48 xc:'#3366cc' "$work/outside/拖入甲.png"
convert -size 48x48 xc:'#cc6633' "$work/outside/拖入乙.png"
ln -s "$work/sample" "$work/link"

"$exe" "--add-library=$work/sample" >"$work/out.log" 2>&1 &
cpid=$!
wait_for 60 grep -qs "cliArgs:" "$trace" || { echo "FAIL: no start-up: $(cat "$trace" "$work/out.log")"; exit 1; }
wid=""
found() { wid=$(xdotool search --onlyvisible --name '^Corvel' | head -1) && [ -n "$wid" ]; }
wait_for 60 found || { echo "FAIL: no window"; exit 1; }
wx=$(xwininfo -id "$wid" | awk '/Absolute upper-left X/ {print $4}')
wy=$(xwininfo -id "$wid" | awk '/Absolute upper-left Y/ {print $4}')
# Into the middle of the main view: no folder row there, so the drop aims at the library root.
tx=$((wx + 720))
ty=$((wy + 600))
# The green of the brand mark in the top bar: bright on the bare page, dim under a dialog's mask.
brand_green() {
  import -window root -crop 1x1+$((wx + 24))+$((wy + 40)) +repage "$work/brand.png" 2>/dev/null
  local hex
  hex=$(convert "$work/brand.png" -format "%[hex:p{0,0}]" info: 2>/dev/null | cut -c3-4)
  echo $((16#${hex:-00}))
}
bare() { [ "$(brand_green)" -gt 190 ]; }
masked() { [ "$(brand_green)" -lt 150 ]; }
wait_for 60 bare || fail "the page's frame did not show (brand green $(brand_green))"

sp=""
drag() {  # FILE...: drags the files from the other window onto the page, lets go there and waits for
  # the drop dialog; the other program stays until the dialog has been answered (see drag_done)
  wait_for 60 bare || fail "a dialog is still open before the drag of $*"
  /usr/bin/python3 "$here/drag_source.py" "$@" >"$work/source.log" 2>&1 &
  sp=$!
  pids+=($sp)
  wait_for 60 grep -q ready "$work/source.log" || fail "the drag source did not start: $(cat "$work/source.log")"
  sleep 0.5
  xdotool mousemove 30 30
  sleep 0.3
  xdotool mousedown 1
  sleep 0.3
  local i
  for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove $((30 + (tx - 30) * i / 8)) $((30 + (ty - 30) * i / 8))
    sleep 0.15
  done
  xdotool mousemove $((tx + 1)) $ty
  sleep 0.3
  xdotool mouseup 1
  wait_for 60 masked || fail "no drop dialog opened after the drop of $*"
}
drag_done() {
  kill "$sp" 2>/dev/null
  wait "$sp" 2>/dev/null
}
catalogued() {  # REL_PATH: the catalogue lists a present asset at that path
  "$invoke" query_assets '{"libraryId":1,"rules":null}' | python3 -c '
import json, sys
sys.exit(0 if any(a["rel_path"] == sys.argv[1] and not a["missing"] for a in json.load(sys.stdin)) else 1)' "$1"
}

# Two outside files: an import of both, copied (the sources stay).
drag "$work/outside/拖入甲.png" "$work/outside/拖入乙.png"
shot import-dialog
xdotool key Return
wait_for 60 test -f "$work/sample/拖入乙.png" || fail "the drop imported nothing"
drag_done
wait_for 60 catalogued "拖入乙.png" || fail "the imported file is not catalogued"
[ -f "$work/sample/拖入甲.png" ] || fail "only one of the two dropped files was imported"
[ -f "$work/outside/拖入甲.png" ] || fail "an import by copy removed its source"
shot imported

# A library file through the link: a move of its asset to the root, not a copy.
drag "$work/link/作品集/封面.jpg"
shot move-dialog
xdotool key Return
wait_for 60 test -f "$work/sample/封面.jpg" || fail "the linked library file did not reach the root"
drag_done
[ -e "$work/sample/作品集/封面.jpg" ] && fail "the linked library file was copied, not moved"
wait_for 60 catalogued "封面.jpg" || fail "the moved asset is not catalogued at its new path"
shot moved

[ $fails -eq 0 ] && echo "drag-in test passed" || echo "$fails failure(s)"
exit $((fails > 0))
