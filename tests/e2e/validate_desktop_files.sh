#!/bin/sh
# Runs a desktop-file validator; exit 77 (skipped) when the distribution lacks it.
tool=$1
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIPPED: $tool is not installed (Debian: desktop-file-utils / appstream)"
  exit 77
fi
exec "$@"
