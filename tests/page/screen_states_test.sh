#!/bin/bash
# Every screen state in the real window, one start each on one Xvfb: the page must report that it
# reached the state, and a screenshot is taken of it. The last state, drag-src, is driven with XTest:
# a card is dragged onto a folder of the sidebar, and the drop dialog that opens is carried out.
#   tests/page/screen_states_test.sh CORVEL_EXE [SHOT_DIR]    screenshots are kept in SHOT_DIR when given
set -u
exe=$(realpath "$1")
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"

traced() { grep -aqF -- "$1" "$trace" 2>/dev/null; }
start() {  # STATE [ARGS...]: starts the window in that state and waits until the page says it is set
  local state=$1
  shift
  : >"$trace"
  xdotool mousemove 0 0
  "$exe" "$@" "--ui-shot=$state" >"$work/out.log" 2>&1 &
  cpid=$!
  if ! wait_for 180 traced "uiShot:done $state "; then
    fail "$state: not reached: $(tail -3 "$trace" "$work/out.log")"
    return 1
  fi
  traced "uiShot:done $state seen" || fail "$state: the page is not showing it ($(grep -a uiShot: "$trace"))"
  sleep 0.6
  local file=${state//:/-}
  import -window root "$work/$file.png" 2>/dev/null || fail "$state: no screenshot"
  [ -n "$shots" ] && cp "$work/$file.png" "$shots/"
  return 0
}
stop() {
  kill "$cpid" 2>/dev/null
  wait "$cpid" 2>/dev/null
  cpid=""
}

# The first start adds and scans the library; the others boot it from the catalogue.
start folders "--add-library=$work/sample"
stop
for state in new-folder new-folder-dup canvas canvas-move canvas-rename canvas-home canvas-help drop-modal \
  drop-hover canvas-drop-hover name-rename name-newfile focus:py focus:mp4 focus:zip focus:jpg; do
  start "$state"
  stop
done

# drag-src: the page reports where the first card and the first folder row are; a real drag moves
# the card onto the folder, which opens the drop dialog, and the page carries the drop out.
rect() {  # WHAT -> "x y" of the centre in page pixels
  grep -a "^rect:$1:" "$trace" | tail -1 | sed -E "s/^rect:$1:([0-9-]+),([0-9-]+),.*/\1 \2/"
}
if start drag-src && wait_for 60 traced "dpr:"; then
  vp=$(grep -a "^dpr:" "$trace" | tail -1)
  read -r vw vh < <(echo "$vp" | sed -E 's/.*viewport:([0-9]+)x([0-9]+)/\1 \2/')
  ratio=$(echo "$vp" | cut -d: -f2)
  # The page fills the window's bottom right; the window sits where the X server put it.
  eval "$(xdotool search --onlyvisible --name "Corvel" getwindowgeometry --shell 2>/dev/null | head -5)"
  ox=$(( ${X:-0} + ${WIDTH:-$vw} - vw ))
  oy=$(( ${Y:-0} + ${HEIGHT:-$vh} - vh ))
  read -r cx cy < <(rect card)
  read -r fx fy < <(rect folder)
  if [ -z "${cx:-}" ] || [ -z "${fx:-}" ]; then
    fail "drag-src: no card or folder position: $(grep -a '^rect:' "$trace")"
  else
    scale() { awk -v v="$1" -v r="$ratio" -v o="$2" 'BEGIN { printf "%d", v * r + o }'; }
    sx=$(scale "$cx" "$ox"); sy=$(scale "$cy" "$oy")
    tx=$(scale "$fx" "$ox"); ty=$(scale "$fy" "$oy")
    xdotool mousemove "$sx" "$sy"
    sleep 0.3
    xdotool mousedown 1
    for i in $(seq 1 20); do
      xdotool mousemove $((sx + (tx - sx) * i / 20)) $((sy + (ty - sy) * i / 20))
      sleep 0.05
    done
    sleep 0.4
    xdotool mousemove "$tx" $((ty + 1))
    sleep 0.3
    xdotool mouseup 1
    # The page carries the drop out 800 ms after the dialog opens: watch closely to photograph it.
    end=$(($(date +%s) + 60))
    until traced "dropstate:" || [ "$(date +%s)" -ge $end ]; do sleep 0.05; done
    if traced "dropstate:"; then
      # The last picture taken before the page reports the submit button shows the open dialog.
      for _ in $(seq 30); do
        import -window root "$work/next.png" 2>/dev/null
        traced "rect:drop-submit" && break
        mv "$work/next.png" "$work/drag-src-dialog.png"
      done
      grep -a "^dropstate:" "$trace"
      [ -n "$shots" ] && cp "$work/drag-src-dialog.png" "$shots/"
      wait_for 60 traced "dropdone:" || fail "drag-src: the drop was not carried out"
      traced "dropdone:ok" || fail "drag-src: $(grep -a '^dropdone:' "$trace")"
    else
      fail "drag-src: the drag opened no drop dialog (card $sx,$sy -> folder $tx,$ty)"
    fi
  fi
fi
stop

[ $fails -eq 0 ] && echo "screen states passed" || echo "$fails failure(s)"
exit $((fails > 0))
