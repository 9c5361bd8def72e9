#!/bin/bash
# The real window on the sample library under an Xvfb of its own, 1440x900 like the window itself:
# first start adds the library with the light theme, a restart boots it from the catalogue and keeps
# the theme, the theme button and the scan button are pressed through XTest; the detail panel plays
# HEVC and H.264 clips, seeks in one, and shows an MKV as a card.
#   tests/page/window_test.sh CORVEL_EXE [SHOT_DIR]    screenshots are kept in SHOT_DIR when given
set -u
exe=$(realpath "$1")
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
assets=$(find "$work/sample" -type f | wc -l)
folders=$(find "$work/sample" -mindepth 1 -type d | wc -l)

start() {  # starts the window with the given arguments and waits for the end of the page's start-up
  : >"$trace"
  "$exe" "$@" >"$work/out.log" 2>&1 &
  cpid=$!
  wait_for 60 grep -q "cliArgs:" "$trace" || fail "no start-up trace ($*): $(cat "$trace" "$work/out.log")"
  wait_for 60 frame_painted || fail "the boot screen did not give way to the frame ($*)"
}
stop() {
  kill "$cpid" 2>/dev/null
  wait "$cpid" 2>/dev/null
  cpid=""
}
shot() {  # NAME: screenshot of the whole screen, which the window fills
  import -window root "$work/$1.png" 2>/dev/null
  [ -n "$shots" ] && [ "$1" != painting ] && cp "$work/$1.png" "$shots/"
}
pixel() {  # NAME X Y -> rrggbb
  convert "$work/$1.png" -format "%[hex:p{$2,$3}]" info: 2>/dev/null | cut -c1-6 | tr 'A-F' 'a-f'
}
near() {  # HEX HEX: each channel within 6
  local a=$1 b=$2 i
  for i in 0 2 4; do
    local x=$((16#${a:$i:2})) y=$((16#${b:$i:2}))
    [ $((x > y ? x - y : y - x)) -le 6 ] || return 1
  done
}
click() {
  xdotool mousemove "$1" "$2" click 1
}
share() {  # SHOT X Y W H HEX -> per mille of the box's pixels within 3% of the colour
  convert "$work/$1.png" -crop "$4x$5+$2+$3" +repage -fuzz 3% -fill white -opaque "#$6" -fill black +opaque white \
    -format '%[fx:int(mean*1000)]' info: 2>/dev/null
}
expect_panel() {  # SHOT HEX: a panel's plain fill (the empty detail panel docked on the right) is the theme's panel token
  local got
  got=$(pixel "$1" 1100 200)
  near "$got" "$2" || fail "$1: panel $got, want $2"
}
is_frame() {  # SHOT: the brand mark of the top bar shows, so the boot screen is gone
  local got
  got=$(pixel "$1" 24 40)
  [ -n "$got" ] && [ $((16#${got:2:2})) -gt 190 ] && [ $((16#${got:4:2})) -lt 120 ]
}
frame_painted() {
  shot painting
  is_frame painting
}
expect_frame() {
  is_frame "$1" || fail "$1: no top bar (brand pixel $(pixel "$1" 24 40))"
}
expect_theme() {  # SHOT HEX: waits until the frame shows with the theme's panel, then judges the last look
  themed() {
    shot "$1"
    is_frame "$1" && near "$(pixel "$1" 1100 200)" "$2"
  }
  wait_for 60 themed "$1" "$2"
  expect_frame "$1"
  expect_panel "$1" "$2"
}

# First start on a fresh data folder: the library is added and scanned, the light theme chosen.
start "--add-library=$work/sample" --theme=light
grep -q "boot:ok libraries=none active=- assets=0 folders=0" "$trace" || fail "first boot: $(cat "$trace")"
expect_theme first-light ffffff
stop

# A restart boots the library from the catalogue and keeps the theme.
start
grep -q "boot:ok libraries=sample($assets) active=1 assets=$assets folders=$folders" "$trace" ||
  fail "restart boot: $(cat "$trace")"
expect_theme light ffffff

# Button positions: the bar's right group is right-aligned with fixed texts and a fixed-width library
# select, so at 1440 px the theme button sits at x 1306 and the scan button at x 1003.
# The theme button goes back to dark.
click 1306 30
expect_theme dark 111316

# The scan button ends in the summary toast, a pill in the toast colour above the bottom edge.
scans_before=$(grep -c '"scan' "$CORVEL_DATA_DIR/diagnostics/perf.jsonl" 2>/dev/null || echo 0)
click 1003 30
toast_shown() {  # the pill's fill covers a good part of a row across its top padding; only that row is
  # grabbed, so a loaded machine still looks often enough within the toast's few seconds
  import -window root -crop 600x1+420+841 +repage "$work/toast-row.png" 2>/dev/null
  [ "$(share toast-row 0 0 600 1 f1f4ea)" -gt 300 ]
}
wait_for 60 toast_shown || fail "no summary toast after scan"
scans() { grep -c '"scan' "$CORVEL_DATA_DIR/diagnostics/perf.jsonl" 2>/dev/null || echo 0; }
scanned() { [ "$(scans)" -gt "$scans_before" ]; }
wait_for 60 scanned || fail "scan click ran no scan ($scans_before -> $(scans))"
stop

# The detail panel docked on the right plays videos from the media route: at 1440 px the preview
# box spans x 1086-1400 from y 145; the clip's red and yellow bars show only once a frame decoded.
bars() {  # SHOT: per mille of the red bar's box in red, and of the yellow bar's box in yellow
  echo "$(share_fuzz "$1" 1092 230 36 40 fd0000) $(share_fuzz "$1" 1196 275 30 40 fbfb00)"
}
share_fuzz() {  # like share, with the tolerance decoded video needs
  convert "$work/$1.png" -crop "$4x$5+$2+$3" +repage -fuzz 12% -fill white -opaque "#$6" -fill black +opaque white \
    -format '%[fx:int(mean*1000)]' info: 2>/dev/null
}
decoded() {  # SHOT
  local r y
  read -r r y <<<"$(bars "$1")"
  [ "$r" -gt 700 ] && [ "$y" -gt 700 ]
}
for clip in sample-hevc.mov sample-hevc.mp4 sample-h264.mov; do
  start "--preview=$clip"
  frame_shown() {
    shot "video-$clip"
    decoded "video-$clip"
  }
  wait_for 60 frame_shown || fail "$clip: no decoded frame in the detail panel (bars $(bars "video-$clip"))"
  if [ "$clip" = sample-h264.mov ]; then
    # Play to the end (3 s) with the pointer over the player, so its control bar stays drawn: the
    # end is reached once the picture differs from the first frame and holds still. Then seek
    # back to about 1 s through the control bar and play on: the frame's time stamp and moving
    # stripe differ from the last frame's.
    box() { compare -metric AE -fuzz 10% "$work/$1.png" "$work/$2.png" -crop 314x180+1086+145 null: 2>&1 | cut -d' ' -f1; }
    still() {  # NAME: two looks half a second apart show the same player
      shot "$1"
      mv "$work/$1.png" "$work/before.png"
      sleep 0.5
      shot "$1"
      local moved
      moved=$(box before "$1")
      [ "${moved%.*}" -lt 50 ] 2>/dev/null
    }
    xdotool mousemove 1240 300
    wait_for 60 still video-start
    click 1247 235
    xdotool mousemove 1240 300
    ended() {
      local off
      still video-end && off=$(box video-start video-end) && [ "${off%.*}" -gt 2000 ] 2>/dev/null
    }
    wait_for 60 ended || fail "$clip: playing did not reach a still end frame"
    click 1170 301
    sleep 0.5
    click 1116 301
    seeked() {
      shot video-seek
      changed=$(box video-end video-seek)
      [ "${changed%.*}" -gt 2000 ] 2>/dev/null && [ "$(share_fuzz video-seek 1196 190 30 40 fbfb00)" -gt 500 ]
    }
    wait_for 60 seeked
    [ "${changed%.*}" -gt 2000 ] 2>/dev/null || fail "$clip: seeking did not change the frame ($changed pixels)"
    # The stripe crosses some bar in every frame: half of a yellow box is enough here.
    [ "$(share_fuzz video-seek 1196 190 30 40 fbfb00)" -gt 500 ] || fail "$clip: no frame after seeking"
  fi
  stop
done
# A container the player is never asked to try shows the information card instead.
start --preview=sample.mkv
card_shown() {
  shot video-mkv
  [ "$(share video-mkv 1086 160 300 150 111316)" -lt 900 ]
}
wait_for 60 card_shown || fail "sample.mkv: no information card"
decoded video-mkv && fail "sample.mkv: a player was shown"
stop

[ $fails -eq 0 ] && echo "window test passed" || echo "$fails failure(s)"
exit $((fails > 0))
