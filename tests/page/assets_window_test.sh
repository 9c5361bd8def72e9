#!/bin/bash
# The library screen in the real window on the sample library, under an Xvfb of its own at 1600x1000
# (the 1440x900 window is centred, its web view starting at 80,50): the grid, a search that marks its
# words, a colour filter by switch and by click, range selection into the batch bar, a batch tag in the
# catalogue and its undo, a folder dragged onto another in the sidebar, and a card dragged out to
# another X client as file:// URIs.
#   tests/page/assets_window_test.sh CORVEL_EXE DROP_TARGET_EXE CORVEL_INVOKE_EXE [SHOT_DIR]
set -u
exe=$(realpath "$1")
drop_target=$(realpath "$2")
invoke=$(realpath "$3")
shots=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
screen=1600x1000
. "$here/window_lib.sh"
"$exe" --add-library "$work/sample" >"$work/add.json" 2>&1 || { echo "FAIL: add library: $(cat "$work/add.json")"; exit 1; }

shot() {
  import -window root "$work/$1.png" 2>/dev/null
  if [ -n "$shots" ]; then cp "$work/$1.png" "$shots/"; fi
}
share() {  # SHOT X Y W H HEX [FUZZ] -> per mille of the box's pixels within FUZZ (4%) of the colour
  convert "$work/$1.png" -crop "$4x$5+$2+$3" +repage -fuzz "${7:-4%}" -fill black +opaque "#$6" -fill white -opaque "#$6" \
    -colorspace gray -format '%[fx:int(mean*1000)]' info: 2>/dev/null
}
start() {  # starts the window with the given switches and waits until they have run
  : >"$trace"
  "$exe" "$@" >"$work/out.log" 2>&1 &
  cpid=$!
  wait_for 60 grep -q "cliArgs:" "$trace" || fail "no start-up trace ($*): $(cat "$trace" "$work/out.log")"
}
# The green of the brand mark in the top bar (the web view starts at 80,50): bright on the bare
# page, dim under a dialog's mask.
brand_green() {
  import -window root -crop 1x1+104+90 +repage "$work/brand.png" 2>/dev/null
  local hex
  hex=$(convert "$work/brand.png" -format "%[hex:p{0,0}]" info: 2>/dev/null | cut -c3-4)
  echo $((16#${hex:-00}))
}
masked() { [ "$(brand_green)" -lt 150 ]; }
stop() {
  kill "$cpid" 2>/dev/null
  wait "$cpid" 2>/dev/null
  cpid=""
}
# The content area below the toolbar, and the card colour of each theme.
content() { share "$1" 360 180 1130 740 "$2" 1%; }  # SHOT HEX: share of the panel's plain fill
dark_panel=111316
accent_text_light=56770a
accent_light=c8f542

# The grid holds the sample's cards; a colour filter by switch leaves two of them.
grid_drawn() {
  shot grid
  all_cards=$(content grid $dark_panel)
  [ "$all_cards" -lt 500 ]
}
blue_drawn() {
  shot blue
  blue_cards=$(content blue $dark_panel)
  [ "$blue_cards" -gt $((all_cards + 300)) ]
}
start --theme=dark
wait_for 60 grid_drawn
stop
start --filter=color:blue
wait_for 60 blue_drawn
stop
[ "$all_cards" -lt 500 ] || fail "grid: the plain panel still covers $all_cards per mille of the content"
[ "$blue_cards" -gt $((all_cards + 300)) ] || fail "colour filter did not narrow the grid (plain panel $all_cards -> $blue_cards)"

# A search marks its words in the card names (accent text on the light theme), the plain grid none.
search_drawn() {
  shot search
  marked=$(share search 360 410 1130 22 $accent_text_light)
  [ "$marked" -gt 5 ]
}
start --theme=light --search=细节
wait_for 60 search_drawn
stop
all_light=""
plain_drawn() {  # the light grid without a search: its cards cover much of the plain panel, alike in two looks
  local before=$all_light
  shot plain
  all_light=$(content plain ffffff)
  [ "$all_light" -lt 800 ] && [ "$all_light" = "$before" ]
}
start
all_light=""
wait_for 60 plain_drawn || fail "plain grid: the plain panel still covers $all_light per mille of the content"
unmarked=$(share plain 360 356 1130 22 $accent_text_light)  # the first row's names, without the search summary above
[ "$marked" -gt 5 ] && [ "$unmarked" -lt 2 ] || fail "search marks: $marked per mille with the search, $unmarked without"

# Ctrl+F focuses the search field; typing searches after the pause and marks the typed word, which
# shows once Escape closes the pop-over that typing opened over the first row.
typed_drawn() {
  shot typed
  typed=$(share typed 360 410 440 22 $accent_text_light)  # the names of the two matches
  [ "$typed" -gt 5 ]
}
xdotool key ctrl+f
sleep 0.3
xdotool type --delay 60 hevc
sleep 0.5
xdotool key Escape
wait_for 60 typed_drawn || fail "Ctrl+F and typing marked nothing ($typed per mille)"
xdotool mousemove 200 152 click 1
sleep 1

# Clicks: the blue entry of the sidebar narrows the grid; back to all, a click and a Shift click on
# the first row select three cards, which shows the batch bar.
narrowed() {
  shot click-blue
  clicked=$(content click-blue ffffff)
  [ "$clicked" -gt $((all_light + 200)) ]
}
widened() {
  shot click-all
  [ "$(content click-all ffffff)" -lt $((all_light + 50)) ]
}
xdotool mousemove 142 591 click 1
wait_for 60 narrowed || fail "clicking the blue entry did not narrow the grid ($all_light -> $clicked)"
xdotool mousemove 200 152 click 1
wait_for 60 widened || fail "clicking the hero entry did not bring back every card"
xdotool mousemove 465 330 click 1
sleep 1
shot one
checks=""
three_checked() {
  shot range
  checks=""
  for x in 385 577 768 960; do checks+="$(share range $((x - 5)) 326 10 10 $accent_light) "; done
  read -r c1 c2 c3 c4 <<<"$checks"
  [ "$c1" -gt 300 ] && [ "$c2" -gt 300 ] && [ "$c3" -gt 300 ] && [ "$c4" -lt 100 ] && [ "$(batch_bar)" -gt 2000 ]
}
batch_bar() {  # pixels changed where the batch bar shows, from the look with one card selected
  local changed
  changed=$(compare -metric AE -crop 420x40+590+870 "$work/one.png" "$work/range.png" null: 2>&1 | cut -d' ' -f1)
  echo "${changed%.*}"
}
xdotool mousemove 830 330 keydown shift click 1 keyup shift
# Each selected card shows its check mark in the accent colour at its picture's lower left.
wait_for 60 three_checked || fail "Shift click did not select the first three cards (check marks: $checks)"
[ "$(batch_bar)" -gt 2000 ] || fail "no batch bar for three selected cards ($(batch_bar) pixels changed)"
stop

# A batch tag on two assets reaches the catalogue; the toast's undo takes it back.
tag_count() {
  "$invoke" list_tags '{"libraryId":1}' | python3 -c 'import json,sys; print(sum(t["count"] for t in json.load(sys.stdin) if t["name"]=="批量测试"))'
}
tagged() { [ "$(tag_count)" = 2 ]; }
undo_at() {  # the undo button sits at the right end of the dark toast pill, on the row through its middle
  convert "$work/batch-toast.png" txt:- 2>/dev/null |
    awk -F'[(),]' 'NR > 1 && $3 < 40 && $4 < 40 && $5 < 40 {x = $1} END {if (x != "") print x + 700 - 32}'
}
toast_shown() {  # the dark pill of the toast, faded in, crosses the row through its middle; only that
  # row is grabbed, so a loaded machine still looks often enough within the toast's few seconds
  import -window root -crop 340x1+700+843 +repage "$work/batch-toast.png" 2>/dev/null
  [ "$(share batch-toast 0 0 250 1 171b12 8%)" -gt 150 ] && ux=$(undo_at) && [ -n "$ux" ]
}
ux=""
start --theme=light --select=2 --batch-add=批量测试
wait_for 60 toast_shown || fail "no toast after the batch tag"
wait_for 60 tagged || fail "batch tag: the catalogue counts $(tag_count) assets with the tag"
xdotool mousemove "$ux" 843 click 1
wait_for 60 bash -c "[ \"\$('$invoke' list_tags '{\"libraryId\":1}' | python3 -c 'import json,sys; print(sum(t[\"count\"] for t in json.load(sys.stdin) if t[\"name\"]==\"批量测试\"))')\" = 0 ]" ||
  fail "undo left $(tag_count) assets with the tag (clicked $ux,843)"
stop

# Dragging the folder 视频 onto 文档 in the sidebar asks to move it there; confirming moves it on disk
# and in the catalogue.
moved() {
  "$invoke" list_folders '{"libraryId":1}' | grep -q '"rel_path":"文档/视频"'
}
start --theme=light
all_light=""
wait_for 60 plain_drawn || fail "no grid before the folder drag"
drag_folder() {
  xdotool mousemove 190 823 mousedown 1
  sleep 0.3
  for step in 1 2 3 4 5 6; do
    xdotool mousemove 190 $((823 + 5 * step))
    sleep 0.15
  done
  xdotool mousemove 192 855
  sleep 0.3
  xdotool mousemove 192 856
  sleep 1.5
  xdotool mouseup 1
}
# On a loaded machine the window can take the press and the first moves as a click, or see the
# release before the drag has begun, so no drag lands: the press and the hover over the target are
# held longer, and the gesture is made again, up to three times, until the question comes.
asked=""
for _ in 1 2 3; do
  drag_folder
  if wait_for 20 masked; then
    asked=1
    break
  fi
done
[ -n "$asked" ] || fail "dropping 视频 onto 文档 asked nothing"
xdotool mousemove 962 557 click 1
wait_for 60 moved || fail "dropping 视频 onto 文档 and confirming did not move it ($("$invoke" list_folders '{"libraryId":1}' | head -c 300))"
[ -d "$work/sample/文档/视频" ] || fail "the folder 视频 is not under 文档 on disk"
stop

# Drag-out: one card shown, dragged from the grid onto another X client, which receives its file.
"$drop_target" 0 0 70 46 >"$work/dropped.txt" 2>"$work/drop.err" &
tpid=$!
wait_for 60 grep -q ready "$work/dropped.txt" || fail "drop target did not start: $(cat "$work/drop.err")"
found_drawn() {
  shot found
  [ "$(share found 360 410 1130 22 $accent_text_light)" -gt 5 ]
}
start --search=产品细节
wait_for 60 found_drawn || fail "the search for 产品细节 marked no card"
xdotool mousemove 465 288 mousedown 1
for step in 1 2 3 4 5 6 7 8; do
  xdotool mousemove $((465 - 55 * step)) $((288 - 34 * step))
  sleep 0.15
done
xdotool mousemove 30 20
sleep 0.3
xdotool mousemove 31 21
sleep 0.3
xdotool mouseup 1
want="file://$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$work/sample/作品集/细节图/产品细节-红.jpg")"
wait_for 60 grep -q "^file://" "$work/dropped.txt" || fail "the drop target received nothing: $(cat "$work/dropped.txt" "$work/drop.err")"
got=$(grep '^file://' "$work/dropped.txt")
[ "$got" = "$want" ] || fail "drag-out delivered '$got', want '$want'"
stop

[ $fails -eq 0 ] && echo "assets window test passed" || echo "$fails failure(s)"
exit $((fails > 0))
