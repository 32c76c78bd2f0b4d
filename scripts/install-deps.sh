#!/usr/bin/env bash
# Installs what building, running and testing need, and only what is missing.
# Debian and its derivatives only; elsewhere it says what to install by hand.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
  nlohmann-json3-dev zlib1g-dev
  clamav clamav-freshclam clamav-daemon clamdscan
  openssl python3
  xvfb xauth trayer xdotool x11-utils imagemagick librsvg2-bin dbus
  desktop-file-utils appstream
  at-spi2-core python3-pyatspi
  fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji
)
# The package test (CI) checks the .deb with lintian.
if [ "${TOLVANE_PACKAGE_TEST:-0}" = 1 ]; then
  PACKAGES+=(lintian)
fi
if [ "${TOLVANE_DEEP:-0}" = 1 ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "This system has no apt. Install by hand: CMake >= 3.21, a C++20 compiler, Qt 6.4+ (Core, Network," >&2
  echo "DBus, Widgets, Test, and Qt's translations), nlohmann-json, zlib, ClamAV (clamscan, freshclam, clamd)," >&2
  echo "and for the tests Xvfb, trayer, xdotool, ImageMagick, openssl, python3 and D-Bus (dbus-run-session)." >&2
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "Run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
