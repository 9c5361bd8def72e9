#!/bin/bash
# The canvas in the real window on the sample library under an Xvfb of its own: positions and the
# collapse set by the page's switches reach the catalogue and the drawing, a folder node dragged
# through XTest onto another folder node moves the folder on disk and in the catalogue, and the
# automatic layout clears the positions.
#   tests/page/canvas_test.sh CORVEL_EXE [SHOT_DIR]    screenshots are kept in SHOT_DIR when given
# Nodes are found on screen from the root node, whose fill no other part of the canvas has: its
# box gives the zoom and the offset, so a node at a known canvas position has a known screen place.
# Thumbnails stay off, since the sample clips' posters hold the root's lime too.
set -u
exe=$(realpath "$1")
invoke="$(dirname "$exe")/corvel-invoke"
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"
"$exe" --add-library "$work/sample" >"$work/add.json" || { echo "FAIL: add library: $(cat "$work/add.json")"; exit 1; }
lib=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["library"]["id"])' "$work/add.json")

shot() {
  import -window root "$work/$1.png" 2>/dev/null
  [ -n "$shots" ] && cp "$work/$1.png" "$shots/"
}
# Screen geometry from a screenshot: "ROOT": the root node's box "x y w h"; "AT X Y KIND": whether
# the pixel at the screen place of canvas point (X, Y) has the fill of a node of that kind.
look() {  # SHOT QUERY...
  convert "$work/$1.png" ppm:"$work/$1.ppm" && python3 "$work/look.py" "$work/$1.ppm" "${@:2}"
}
cat >"$work/look.py" <<'PY'
import sys
path, query = sys.argv[1], sys.argv[2:]
data = open(path, "rb").read()
parts = data.split(maxsplit=4)
w, h = int(parts[1]), int(parts[2])
px = parts[4] if len(parts[4]) == w * h * 3 else data[-w * h * 3:]
def rgb(x, y):
    i = (y * w + x) * 3
    return px[i], px[i + 1], px[i + 2]
def lime(c):  # the root's gradient, #d7ff5a to #b6e82e
    r, g, b = c
    return r > 160 and g > 210 and b < 120
def lime_box(x0, y0, x1, y1):  # rows and columns with a good run of the root's fill
    rows = [y for y in range(y0, y1) if sum(lime(rgb(x, y)) for x in range(x0, x1, 2)) > 12]
    cols = [x for x in range(x0, x1) if sum(lime(rgb(x, y)) for y in range(y0, y1, 2)) > 4]
    if not rows or not cols:
        print("none")
        sys.exit(0)
    return (cols[0], rows[0], cols[-1] - cols[0] + 1, rows[-1] - rows[0] + 1)
if query[0] == "LIME":  # the centre of the lime box in a region
    b = lime_box(*map(int, query[1:5]))
    print(b[0] + b[2] // 2, b[1] + b[3] // 2)
    sys.exit(0)
box = lime_box(0, 120, w, h)  # below the top bar
if query[0] == "ROOT":
    print(*box)
    sys.exit(0)
# The root's canvas box is (rootx, rooty, 230, 66).
rootx, rooty = float(query[3]), float(query[4])
zoom = box[2] / 230
x, y, kind = float(query[0]), float(query[1]), query[2]
sx = int(box[0] + (x - rootx) * zoom)
sy = int(box[1] + (y - rooty) * zoom)
r, g, b = rgb(sx, sy)
# The folder fill is a faint lime over the dark canvas; painters round it a step apart.
folder = g >= r + 3 and g > b + 8 and not lime((r, g, b))
print(f"{sx} {sy}", "yes" if (folder if kind == "folder" else lime((r, g, b))) else f"no({r},{g},{b})")
PY

start() {  # starts the window with the given arguments and waits until the canvas has settled
  : >"$trace"
  "$exe" "$@" >"$work/out.log" 2>&1 &
  cpid=$!
  wait_for 60 grep -q "cliArgs:" "$trace" || fail "no start-up trace ($*): $(cat "$trace" "$work/out.log")"
  # The page traces the automatic fit; the canvas has settled once the root's box then stays where
  # it was between two looks.
  wait_for 60 grep -q "canvas:fitted" "$trace" || fail "no automatic fit ($*): $(tail -3 "$trace")"
  last=""
  wait_for 60 settled || fail "the canvas did not settle ($*)"
}
settled() {
  local now
  shot settle
  now=$(look settle ROOT)
  [ "$now" != none ] && [ "$now" = "$last" ] && return 0
  last=$now
  sleep 0.5
  return 1
}
stop() {
  kill "$cpid" 2>/dev/null
  wait "$cpid" 2>/dev/null
  cpid=""
}
state() {  # KEY -> "x y collapsed" from the catalogue, or "absent"
  "$invoke" get_canvas_state "{\"libraryId\":$lib}" | python3 -c '
import json, sys
rows = {r["node_key"]: r for r in json.load(sys.stdin)}
r = rows.get(sys.argv[1])
print("absent" if r is None else " ".join([str(r["x"]), str(r["y"]), str(r["collapsed"]).lower()]))' "$1"
}
expect_state() {  # KEY WANT
  local got
  got=$(state "$1")
  [ "$got" = "$2" ] || fail "canvas state of $1: $got, want $2"
}

# The root and a target folder placed through the catalogue, one folder by the page's switch.
"$invoke" save_canvas_positions \
  "{\"libraryId\":$lib,\"updates\":[{\"node_key\":\"root\",\"x\":0,\"y\":0},{\"node_key\":\"dir:字体\",\"x\":700,\"y\":-300}]}" \
  >/dev/null || fail "save positions"
start --view=canvas --canvas-debug=no-minimap,no-detail,no-thumb "--canvas-move=dir:音频,700,-600"
shot canvas-moved
expect_state "dir:音频" "700.0 -600.0 false"
expect_state "root" "0.0 0.0 false"
[ "$(look canvas-moved ROOT)" != none ] || fail "canvas-moved: no root node on screen"
for spot in "0 0 root" "700 -600 folder" "700 -300 folder"; do
  # Each node's middle, clear of its dot, label, count and the buttons above it.
  read -r x y kind <<<"$spot"
  case $kind in root) px=$((x + 40)) py=$((y + 10)) ;; *) px=$((x + 100)) py=$((y + 22)) ;; esac
  got=$(look canvas-moved "$px" "$py" "$kind" 0 0)
  [ "${got##* }" = yes ] || fail "canvas-moved: no $kind node drawn at ($x, $y): $got"
done

# Drag the moved folder onto the placed one, through XTest, and confirm.
from=$(look canvas-moved 800 -578 folder 0 0)
to=$(look canvas-moved 800 -278 folder 0 0)
read -r fx fy _ <<<"$from"
read -r tx ty _ <<<"$to"
xdotool mousemove "$fx" "$fy" mousedown 1
for i in $(seq 1 12); do
  xdotool mousemove $((fx + (tx - fx) * i / 12)) $((fy + (ty - fy) * i / 12))
  sleep 0.05
done
sleep 0.2
xdotool mouseup 1
# The confirm box's one accent button, in the middle of the window, once its mask has dimmed the
# root node (whose fill is the same accent).
read -r rsx rsy _ <<<"$(look canvas-moved 40 10 root 0 0)"
confirm_shown() {
  local hex
  shot canvas-confirm
  hex=$(convert "$work/canvas-confirm.png" -format "%[hex:p{$rsx,$rsy}]" info: 2>/dev/null | cut -c1-6)
  [ $((16#${hex:0:2})) -gt 160 ] && [ $((16#${hex:2:2})) -gt 210 ] && [ $((16#${hex:4:2})) -lt 120 ] && return 1
  button=$(look canvas-confirm LIME 480 300 960 640)
  [ "$button" != none ]
}
wait_for 60 confirm_shown || fail "no confirm box after the drop$(kill -0 "$cpid" 2>/dev/null || echo "; the program ended: $(tail -60 "$work/out.log")")"
read -r bx by <<<"$button"
xdotool mousemove "$bx" "$by" click 1
moved() { [ -d "$work/sample/字体/音频" ] && [ ! -e "$work/sample/音频" ]; }
wait_for 60 moved || fail "the folder did not move on disk: $(ls "$work/sample" "$work/sample/字体")"
last=""
wait_for 60 settled
shot canvas-after-move
"$invoke" list_folders "{\"libraryId\":$lib}" >"$work/folders.json"
python3 -c '
import json, sys
paths = {f["rel_path"] for f in json.load(open(sys.argv[1]))}
sys.exit(0 if "字体/音频" in paths and "音频" not in paths else 1)' "$work/folders.json" ||
  fail "catalogue folders after the move: $(cat "$work/folders.json")"
grep -q '"rel_path":"字体/音频/' <("$invoke" query_assets "{\"libraryId\":$lib,\"rules\":null}") ||
  fail "no asset under the moved folder in the catalogue"
# The moved folder is placed in the column right of its new parent (字体 at x 700), not left over it,
# and that place is saved under its new key.
[ "$(state "dir:音频")" = absent ] || fail "the old key stayed: $(state "dir:音频")"
beside_parent() { [[ "$(state "dir:字体/音频")" == "1030.0 "* ]]; }
wait_for 10 beside_parent || fail "the moved folder is not beside its new parent: $(state "dir:字体/音频")"

# A double-click on the root collapses the whole tree to the root node.
read -r rx ry _ <<<"$(look canvas-after-move 40 10 root 0 0)"
xdotool mousemove "$rx" "$ry" click --repeat 2 --delay 80 1
root_collapsed() { [ "$(state root)" = "0.0 0.0 true" ]; }
wait_for 60 root_collapsed || fail "double-click on the root: $(state root)"
folded() {
  shot canvas-dblclick
  got=$(look canvas-dblclick 800 -278 folder 0 0)
  [ "${got##* }" != yes ]
}
wait_for 60 folded || fail "canvas-dblclick: the placed folder is still drawn"
stop

# A saved collapse of the root leaves only the root drawn.
start --view=canvas --canvas-debug=no-minimap,no-detail,no-thumb --canvas-collapse=root
shot canvas-collapsed
expect_state "root" "0.0 0.0 true"
got=$(look canvas-collapsed 40 10 root 0 0)
[ "${got##* }" = yes ] || fail "canvas-collapsed: no root node: $got"
got=$(look canvas-collapsed 800 -278 folder 0 0)
[ "${got##* }" != yes ] || fail "canvas-collapsed: the placed folder is still drawn"
stop

# The automatic layout clears every position and keeps the collapse.
start --view=canvas --canvas-debug=no-minimap,no-detail,no-thumb --canvas-reset
expect_state "root" "None None true"
expect_state "dir:字体" "None None false"
stop
start --view=canvas --canvas-debug=no-minimap,no-detail,no-thumb --canvas-uncollapse=root
shot canvas-reset
expect_state "root" "None None false"
stop

[ $fails -eq 0 ] && echo "canvas test passed" || echo "$fails failure(s)"
exit $((fails > 0))
