#!/usr/bin/env bash
# Screenshots of the real program into docs/screenshots/ (make screenshots): every page in
# English and the dashboard and the scan page in three more languages, taken on a private X server with a tray host.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
cmake --build "$build" --target tolvane-antivirus e2e_driver -j"$(nproc 2>/dev/null || echo 2)"

cleanup() { [ -n "${TRAY_PID:-}" ] && kill "$TRAY_PID" 2>/dev/null; [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null; true; }
trap cleanup EXIT
for n in $(seq 121 160); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { display=$n; break; }
done
Xvfb :$display -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$display ] && break; sleep 0.1; done
DISPLAY=:$display trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
TRAY_PID=$!
sleep 0.5

TOLVANE_TEST_DISPLAY=:$display python3 "$root/tests/e2e/screenshots.py" \
  --binary "$build/tolvane-antivirus" --driver "$build/tests/e2e/e2e_driver" \
  --source-root "$root" --out "$root/docs/screenshots"
