#!/bin/sh
# Cross-builds the Windows program and packs the folder users unpack:
# build-win/dedupe-<version>-win64.zip. Tcl/Tk and libcrypto are built from
# Debian's sources once per machine (scripts/win-deps.sh). Arguments name
# more targets to build; DEDUPE_WIN_CMAKE_OPTIONS adds options to CMake's.
set -e
cd "$(dirname "$0")/.."
# tcl: installing Tcl for Windows runs the host's tclsh for its time-zone data.
pkgs="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build make tcl perl"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
deps=$(sh scripts/win-deps.sh)
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DDEDUPE_WIN_DEPS="$deps" -DDEDUPE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  $DEDUPE_WIN_CMAKE_OPTIONS >/dev/null
cmake --build build-win --target dedupe_zip "$@"
ls build-win/dedupe-*-win64.zip
