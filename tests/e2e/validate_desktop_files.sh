#!/bin/sh
# Runs a desktop-file validator; exit 77 (skipped) when the distribution lacks it. The
# validator must pass, and desktop-file-validate must not even print a hint.
tool=$1
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIPPED: $tool is not installed (Debian: desktop-file-utils / appstream)"
  exit 77
fi
out=$("$@" 2>&1)
rc=$?
[ -n "$out" ] && printf '%s\n' "$out"
[ $rc -eq 0 ] || exit $rc
if [ "$tool" = desktop-file-validate ] && [ -n "$out" ]; then
  echo "FAILED: desktop-file-validate is not clean"
  exit 1
fi
exit 0
