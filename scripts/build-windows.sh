#!/bin/sh
# Cross-builds the Windows program and packs the folder users unpack:
# build-win/dedupe-<version>-win64.zip. Tcl/Tk and libcrypto are built from
# Debian's sources once per machine (scripts/win-deps.sh). Arguments name
# more targets to build; DEDUPE_WIN_CMAKE_OPTIONS adds options to CMake's.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh windows
deps=$(sh scripts/win-deps.sh)
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DDEDUPE_WIN_DEPS="$deps" -DDEDUPE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  $DEDUPE_WIN_CMAKE_OPTIONS >/dev/null
cmake --build build-win --target dedupe_zip "$@"
ls build-win/dedupe-*-win64.zip
