#!/bin/sh
# Installs what a fresh Debian 12 lacks for building and running the program
# (with "test", for testing it; with "windows" or "wine", for the Windows
# program and its tests). As root it runs apt-get; otherwise it
# prints the line to run.
set -e
# xdg-open needs file(1) to know the log for a text file; without it nothing
# opens on a desktop nobody configured.
pkgs="cmake ninja-build g++ tcl8.6-dev tk8.6-dev libssl-dev
      fonts-wqy-microhei xdg-utils file"
case "$1" in
# The Windows program: tcl because installing Tcl for Windows runs the
# host's tclsh for its time-zone data, perl for OpenSSL's Configure.
windows) pkgs="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build make tcl perl" ;;
wine) pkgs="wine wine64 xvfb xdotool fonts-wqy-microhei googletest" ;;
esac
if [ "$1" = test ]; then
  # fuse3 and python3-fusepy: a folder of files that lie about their size
  # or never answer a read.
  pkgs="$pkgs libgtest-dev xvfb xdotool libx11-dev libxres-dev x11-utils
        clang-format cppcheck util-linux g++-mingw-w64-x86-64-posix
        fuse3 python3-fusepy"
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
  echo "missing packages; install them as root with:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
