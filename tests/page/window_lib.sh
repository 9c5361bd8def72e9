# Shared by the real-window tests: a work folder, an Xvfb of their own at 1440x900 (the window's
# size), the sample library, a fresh data folder, failure counting and waiting.
# The caller sets exe (the program) and here (its own folder) before sourcing this.
work=$(mktemp -d)
fails=0
xpid=""
cpid=""
cleanup() {
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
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
Xvfb :$d -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
export DISPLAY=:$d
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

"$here/../fixtures/make_sample_library.sh" "$work/sample" >/dev/null || { echo "FAIL: sample library"; exit 1; }
export CORVEL_DATA_DIR="$work/data"
mkdir -p "$CORVEL_DATA_DIR"
trace="$CORVEL_DATA_DIR/ui-trace.log"
