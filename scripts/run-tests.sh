#!/usr/bin/env bash
# Runs every test. Widget tests use the offscreen platform; end-to-end tests get a
# private X server with a tray host, started here and ended on exit.
set -euo pipefail
build=$1
cleanup() { [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true; [ -n "${TRAY_PID:-}" ] && kill "$TRAY_PID" 2>/dev/null || true; }
trap cleanup EXIT
if command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 120); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY_NUM=$n; break; }
  done
  Xvfb :$DISPLAY_NUM -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export TOLVANE_TEST_DISPLAY=:$DISPLAY_NUM
  for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$DISPLAY_NUM ] && break; sleep 0.1; done
  if command -v trayer >/dev/null 2>&1; then
    DISPLAY=:$DISPLAY_NUM trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
    TRAY_PID=$!
  fi
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc 2>/dev/null || echo 2)" --timeout 600
