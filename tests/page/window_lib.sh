# Shared by the real-window tests: a work folder, an Xvfb of their own at 1440x900 (the window's
# size) or at the caller's screen, the sample library, a fresh data folder, failure counting and
# waiting. The caller sets exe (the program) and here (its own folder) before sourcing this, and
# screen when it wants a larger screen around the window; tpid names another program it starts.
work=$(mktemp -d)
fails=0
xpid=""
cpid=""
tpid=""
cleanup() {
  for p in $tpid $cpid $xpid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
wait_for() {  # SECONDS COMMAND...
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -ge $end ] && return 1
    sleep 0.2
  done
}

d=$((500 + RANDOM % 400))
while [ -e /tmp/.X11-unix/X$d ]; do d=$((d + 1)); done
Xvfb :$d -screen 0 "${screen:-1440x900}x24" -nolisten tcp >/dev/null 2>&1 &
xpid=$!
export DISPLAY=:$d
wait_for 10 xdotool getdisplaygeometry >/dev/null 2>&1 || { echo "FAIL: no X server"; exit 1; }

"$here/../fixtures/make_sample_library.sh" "$work/sample" >/dev/null || { echo "FAIL: sample library"; exit 1; }
export CORVEL_DATA_DIR="$work/data"
mkdir -p "$CORVEL_DATA_DIR"
trace="$CORVEL_DATA_DIR/ui-trace.log"
