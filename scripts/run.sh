#!/usr/bin/env bash
# Starts the program; without a display it opens one (Xvfb with a tray host) first.
set -euo pipefail
bin=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # shellcheck source=scripts/xvfb.sh
  . "$(dirname "$0")/xvfb.sh"
  start_xvfb
  export DISPLAY=$XVFB_DISPLAY
  echo "No display found: the program runs on a virtual X display (Xvfb $DISPLAY)."
  (trayer --edge top --align right --widthtype request >/dev/null 2>&1 &) || true
fi
exec "$bin"
