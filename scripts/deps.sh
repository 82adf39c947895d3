#!/bin/sh
# Installs what a fresh Debian 12 lacks for building (and, with "test", for
# testing) the program. As root it runs apt-get; otherwise it prints the line.
set -e
pkgs="cmake ninja-build pkg-config g++ tcl8.6-dev tk8.6-dev libssl-dev
      libgtest-dev fonts-wqy-microhei xdg-utils"
if [ "$1" = test ]; then
  pkgs="$pkgs xvfb xdotool libx11-dev libxres-dev x11-utils clang-format cppcheck util-linux
        g++-mingw-w64-x86-64-posix"
fi
missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
