#!/bin/sh
# Builds the program and starts it. Only what the program needs: the tests
# and their packages stay out (scripts/test.sh brings them).
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEDUPE_TESTS=OFF
cmake --build build-run --target dedupe
exec build-run/dedupe
