#!/bin/sh
# Checks format and lint, builds the program plain, with AddressSanitizer and
# UBSan, and the core with ThreadSanitizer, and runs every test of each build
# on a private X server.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh test

echo "== format"
clang-format --dry-run --Werror $(find src tests bench -name '*.cpp' -o -name '*.h')
echo "== layers"
sh scripts/check-layers.sh
echo "== core builds for Windows"
sh scripts/check-core-windows.sh
echo "== lint"
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
  --inline-suppr --std=c++20 -I src src

# Warnings are errors here, and only here: a packager's build must not stop
# at a newer compiler's new warning.
checks="-DDEDUPE_TESTS=ON -DDEDUPE_WERROR=ON"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $checks
cmake --build build
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEDUPE_SANITIZE=ON $checks
cmake --build build-asan
# The reader threads under ThreadSanitizer; the window has none of its own.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEDUPE_TSAN=ON $checks
cmake --build build-tsan --target core_test pipeline_test

# One X server for the whole run, on a display number Xvfb picks itself.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -ac -noreset 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$numfile"' EXIT
i=0
while [ ! -s "$numfile" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=":$(cat "$numfile")"
export DISPLAY

jobs=$(nproc)
echo "== tests (thread sanitizer)"
build-tsan/tests/pipeline_test
build-tsan/tests/core_test
echo "== tests (sanitizers)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs")
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs")

# The Windows program: cross-built, packed, and tested under wine.
sh scripts/test-windows.sh
