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
ctest --test-dir "$build" --output-on-failure -j"$(nproc 2>/dev/null || echo 2)" --timeout 600
