#!/bin/bash
# The page's own self-test in the real window: a fresh data folder, the sample library added and
# scanned, `--ui-selftest` under an Xvfb of its own, then the result line judged case by case. Every
# case must be there and pass, except those the back end cannot make pass, listed below with the
# reason; a listed case that passes fails the test too, so the list stays true.
#   tests/page/ui_selftest_test.sh CORVEL_EXE [SECONDS]
set -u
exe=$(realpath "$1")
limit=${2:-420}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_lib.sh"

# The pointer starts in a corner, over no card, so nothing is hovered before the test hovers it.
xdotool mousemove 0 0 >/dev/null 2>&1
timeout -k 10 "$limit" "$exe" "--add-library=$work/sample" --ui-selftest >"$work/out.log" 2>"$work/err.log"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "FAIL: no end within $limit s; last cases traced:"
  grep -a "case:" "$CORVEL_DATA_DIR/ui-trace.log" 2>/dev/null | tail -5
fi

python3 - "$work/out.log" "$rc" <<'PY'
import json, sys

# In run order.
CASES = """search-highlight search-empty-prompt color-filter batch-tag-add batch-tag-undo smart-folder-modal
video-duration-badge duplicates-modal duplicates-trash-confirm cleanup-plan-preview cleanup-execute
cleanup-restore-verify perf-diagnostics-modal diagnostics-export-ui folder-create-sidebar folder-create-duplicate
vexa-create-node vexa-rename-folder vexa-move-folder canvas-refresh-sync canvas-title-rename canvas-dup-reject
gif-grid-anim video-mov-hevc video-mp4-hevc video-mov-h264 video-fallback-info code-preview audio-info-cover
archive-list legacy-office-info heic-big-preview font-sample drop-import-modal create-file-ui asset-rename-ui
asset-move-ui folder-delete-trash""".split()

# Every case is expected to pass; a case that cannot pass here is listed with its reason.
EXPECTED_FAILURES = {}

out_path, rc = sys.argv[1], int(sys.argv[2])
lines = [l for l in open(out_path, encoding="utf-8", errors="replace") if l.startswith("UI_SELFTEST_RESULT ")]
if not lines:
    print(f"FAIL: no UI_SELFTEST_RESULT line (exit status {rc})")
    sys.exit(1)
result = json.loads(lines[-1][len("UI_SELFTEST_RESULT "):])
cases = {c["id"]: c for c in result["cases"]}
faults = []
if rc != 0:
    faults.append(f"exit status {rc}")
for c in result["cases"]:
    print(("ok   " if c["ok"] else "FAIL ") + c["id"] + ": " + c["detail"])
for cid in CASES:
    c = cases.get(cid)
    if c is None:
        faults.append(f"{cid}: no record")
    elif cid in EXPECTED_FAILURES and c["ok"]:
        faults.append(f"{cid}: passes now; take it off the expected failures")
    elif cid not in EXPECTED_FAILURES and not c["ok"]:
        faults.append(f"{cid}: {c['detail']}")
order = [c["id"] for c in result["cases"] if c["id"] in CASES]
if order != [cid for cid in CASES if cid in cases]:
    faults.append("cases out of order: " + " ".join(order))
for cid in cases:
    if cid not in CASES:
        faults.append(f"{cid}: unknown case")
if result["total"] != len(result["cases"]) or result["passed"] + result["failed"] != result["total"]:
    faults.append(f"counts do not add up: {result['total']} / {result['passed']} / {result['failed']}")
print(f"{result['passed']} of {result['total']} passed at {result['at']}")
for f in faults:
    print("FAIL: " + f)
sys.exit(1 if faults else 0)
PY
