#!/usr/bin/env bash
# Starts the program; without a display it opens one (Xvfb with a tray host) first.
set -euo pipefail
bin=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the program on a virtual X display (Xvfb :99)."
  Xvfb :99 -screen 0 1400x900x24 >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
  (trayer --edge top --align right --widthtype request >/dev/null 2>&1 &) || true
fi
exec "$bin"
