#!/usr/bin/env bash
# Runs every test. Widget tests use the offscreen platform; end-to-end tests get a
# private X server with a tray host, started here and ended on exit.
set -euo pipefail
build=$1
cleanup() { [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true; [ -n "${TRAY_PID:-}" ] && kill "$TRAY_PID" 2>/dev/null || true; }
trap cleanup EXIT
if command -v Xvfb >/dev/null 2>&1; then
  # shellcheck source=scripts/xvfb.sh
  . "$(dirname "$0")/xvfb.sh"
  start_xvfb
  DISPLAY_NUM=${XVFB_DISPLAY#:}
  export TOLVANE_TEST_DISPLAY=$XVFB_DISPLAY
  if command -v trayer >/dev/null 2>&1; then
    DISPLAY=:$DISPLAY_NUM trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
    TRAY_PID=$!
  fi
fi
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc 2>/dev/null || echo 2)" --timeout 600 || status=$?
# CTest names a skipped test without its reason, and a test program's skipped rows pass
# unseen: both reasons are in the tests' output.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /^SKIPPED: / { sub(/^SKIPPED: /, ""); print name ": " $0 }
       /^SKIP +: / { sub(/^SKIP +: /, ""); print name ": " $0 }' "$log" | sort -u >"$build/skipped.txt"
  if [ -s "$build/skipped.txt" ]; then
    echo "Skipped, and why:"
    sed 's/^/  /' "$build/skipped.txt"
  fi
fi
exit "$status"
