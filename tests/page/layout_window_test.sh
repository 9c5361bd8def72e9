#!/bin/bash
# The toolbar, the search pop-over and the list at the window's smallest, default and a large size
# (1080x680, 1440x900, 1920x1080), in both themes, on the sample library with tags and a smart folder
# of a long name. The page writes the boxes of its parts to the trace (--trace-boxes); the test reads
# them back after each resize and click: the search field keeps its width, no tool lies over the title
# or outside the panel, the pop-over and its chips lie inside the window below the search summary,
# and the list never grows wider than its panel, also with a wide sidebar.
#   tests/page/layout_window_test.sh CORVEL_EXE CORVEL_INVOKE_EXE [SHOT_DIR]
set -u
exe=$(realpath "$1")
invoke=$(realpath "$2")
shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
screen=1920x1080
. "$here/window_lib.sh"
"$exe" --add-library "$work/sample" >"$work/add.json" 2>&1 || { echo "FAIL: add library: $(cat "$work/add.json")"; exit 1; }
for t in k-tag 客户 项目A draft 海边素材 长长的标签名称示例; do
  "$invoke" create_tag "{\"name\":\"$t\"}" >/dev/null || fail "create tag $t"
done
smart='智能文件夹的一个很长很长的名字 walk smart'
"$invoke" save_smart_folder "{\"name\":\"$smart\",\"rulesJson\":\"{\\\"rules\\\":[]}\"}" >/dev/null || fail "smart folder"

parts='.lib-main|.tb-head|.tb-tools|.tb-search input|.tb-filter-btn|.search-pop|.search-pop .chip|.search-pop .chip.tag:last-child|.search-summary|.lib-content|.al-row|.al-row .row-fav|.lib-side'
shot() {
  [ -n "$shots" ] && import -window root "$shots/$1.png" 2>/dev/null
}
last_boxes() { grep -a 'boxes: ' "$trace" | tail -1; }
box() {  # SELECTOR -> "x y w h" from the last boxes line, or "none"
  last_boxes | awk -v sel="$1=" '{ line = $0; i = index(line, " " sel); if (!i) { print "none"; exit }
    rest = substr(line, i + 1 + length(sel)); split(rest, f, " "); v = f[1]; sub(/\+overflow$/, "", v)
    if (v == "none") { print "none"; exit } n = split(v, p, ","); print p[1], p[2], p[3], p[4] }'
}
overflows() { last_boxes | tr ' ' '\n' | grep -F -- "$1=" | head -1 | grep -q '+overflow$'; }  # SELECTOR without spaces
boxes_at() { last_boxes | grep -q "window=$1x$2 "; }
# True when the page wrote no new boxes for a second: the layout has stopped moving (a search's
# answer or an animation can move a box after the line a check read).
boxes_still() {
  local before
  before=$(grep -ac 'boxes: ' "$trace")
  sleep 1
  [ "$(grep -ac 'boxes: ' "$trace")" = "$before" ]
}
click_box() {  # SELECTOR: a click in the middle of its box, once the layout is still
  local x y w h
  wait_for 60 boxes_still
  read -r x y w h <<<"$(box "$1")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
window_to() {
  local w
  for w in $(xdotool search --name Corvel); do xdotool windowsize "$w" "$1" "$2" windowmove "$w" 0 0; done
}

: >"$trace"
"$exe" "--trace-boxes=$parts" "--filter=smart:$smart" --theme=dark >"$work/out.log" 2>&1 &
cpid=$!
wait_for 60 grep -q "boxes: " "$trace" || { echo "FAIL: no box trace: $(cat "$trace" "$work/out.log")"; exit 1; }

check_size() {  # W H THEME
  local W=$1 H=$2 name="${1}x${2}-$3" x y w h
  window_to "$W" "$H"
  wait_for 20 boxes_at "$W" "$H" || { fail "$name: no boxes at this size: $(last_boxes)"; return; }
  sleep 0.6
  # The field keeps the width the stylesheet gives it at this window width.
  local want=164
  [ "$W" -le 1240 ] && want=122
  read -r x y w h <<<"$(box '.tb-search input')"
  [ "$w" = "$want" ] || fail "$name: search input $w px wide, want $want"
  # The tools lie inside the panel and beside or below the title, never over it.
  local mx my mw mh tx ty tw th hx hy hw hh
  read -r mx my mw mh <<<"$(box .lib-main)"
  read -r tx ty tw th <<<"$(box .tb-tools)"
  read -r hx hy hw hh <<<"$(box .tb-head)"
  [ "$tx" -ge "$mx" ] && [ $((tx + tw)) -le $((mx + mw)) ] || fail "$name: tools $tx+$tw outside the panel $mx+$mw"
  [ "$tx" -ge $((hx + hw)) ] || [ "$ty" -ge $((hy + hh)) ] || fail "$name: tools ($tx,$ty) over the title ($hx,$hy ${hw}x$hh)"
  [ "$hw" -ge 150 ] || fail "$name: the title keeps $hw px"
  shot "$name-toolbar"

  # The pop-over, from the condition button, and its first kind chip lie wholly inside the window.
  click_box .tb-filter-btn
  pop_shown() { [ "$(box .search-pop)" != none ]; }
  wait_for 60 pop_shown || { fail "$name: the pop-over did not open"; return; }
  sleep 0.4
  local px py pw ph
  read -r px py pw ph <<<"$(box .search-pop)"
  [ "$px" -ge 0 ] && [ "$py" -ge 0 ] && [ $((px + pw)) -le "$W" ] && [ $((py + ph)) -le "$H" ] ||
    fail "$name: pop-over at $px,$py ${pw}x$ph leaves the window"
  local chip
  for chip in '.search-pop .chip' '.search-pop .chip.tag:last-child'; do
    read -r x y w h <<<"$(box "$chip")"
    [ "$x" != none ] && [ "$x" -ge "$px" ] && [ $((x + w)) -le $((px + pw)) ] && [ $((y + h)) -le $((py + ph)) ] ||
      fail "$name: chip '$chip' at $x,$y ${w}x$h outside the pop-over"
  done
  shot "$name-popover"
  # The chip applies a search: the summary comes, and the pop-over moves below it.
  click_box '.search-pop .chip'
  summary_below() {
    local sx sy sw sh qx qy qw qh
    read -r sx sy sw sh <<<"$(box .search-summary)"
    read -r qx qy qw qh <<<"$(box .search-pop)"
    [ "$sx" != none ] && [ "$qx" != none ] && [ "$qy" -ge $((sy + sh)) ]
  }
  wait_for 60 summary_below || fail "$name: the pop-over covers the search summary: $(last_boxes)"
  shot "$name-summary"
  click_box '.search-pop .chip'  # off again: no condition is left, the filter goes back to all
  no_summary() { [ "$(box .search-summary)" = none ]; }
  wait_for 60 no_summary || fail "$name: the search stayed after its last condition went"
  click_box .tb-head  # a press outside the search area closes the pop-over
  pop_gone() { [ "$(box .search-pop)" = none ]; }
  wait_for 60 pop_gone || fail "$name: the pop-over stayed open after a click outside"
}

# The list fits its panel: no sideways scrolling, the favourite inside its row.
list_fits() {  # NAME
  local rx ry rw rh fx fy fw fh cx cy cw ch
  read -r rx ry rw rh <<<"$(box .al-row)"
  read -r fx fy fw fh <<<"$(box '.al-row .row-fav')"
  read -r cx cy cw ch <<<"$(box .lib-content)"
  [ "$rx" != none ] || { fail "$1: no list row"; return; }
  overflows .lib-content && fail "$1: the list scrolls sideways: $(last_boxes)"
  [ $((rx + rw)) -le $((cx + cw)) ] || fail "$1: row right edge $((rx + rw)) beyond the content's $((cx + cw))"
  [ $((fx + fw)) -le $((rx + rw)) ] || fail "$1: the favourite ($fx+$fw) leaves its row ($rx+$rw)"
  shot "$1-list"
}

check_size 1440 900 dark
check_size 1920 1080 dark
stop_window() { kill "$cpid" 2>/dev/null; wait "$cpid" 2>/dev/null; cpid=""; }
stop_window

: >"$trace"
"$exe" "--trace-boxes=$parts" "--filter=smart:$smart" --theme=light --viewmode=list >"$work/out.log" 2>&1 &
cpid=$!
wait_for 60 grep -q "boxes: " "$trace" || { echo "FAIL: no box trace on the second start"; exit 1; }
check_size 1080 680 light
for size in "1080 680" "1440 900" "1920 1080"; do
  read -r W H <<<"$size"
  window_to "$W" "$H"
  wait_for 20 boxes_at "$W" "$H" || fail "list at ${W}x$H: no boxes"
  has_row() { [ "$(box .al-row)" != none ]; }
  wait_for 60 has_row
  list_fits "list-${W}x$H"
done
# A wide sidebar at the smallest window: the handle on the sidebar's right edge is dragged to 345 px.
window_to 1080 680
wait_for 20 boxes_at 1080 680
read -r sx sy sw sh <<<"$(box .lib-side)"
xdotool mousemove $((sx + sw)) $((sy + 200)) mousedown 1 mousemove $((sx + sw + 40)) $((sy + 200)) \
  mousemove $((sx + 345)) $((sy + 200)) mouseup 1
side_wide() { local x y w h; read -r x y w h <<<"$(box .lib-side)"; [ "$w" -ge 340 ]; }
wait_for 60 side_wide || fail "the sidebar did not widen: $(box .lib-side)"
sleep 0.6
list_fits "list-1080x680-wide-sidebar"
stop_window

[ "$fails" -eq 0 ] && echo "layout window test passed"
exit $((fails > 0))
