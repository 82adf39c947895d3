#!/bin/sh
# Compiles the core (scan/, concurrency/, report/, base/) with the Windows cross-compiler,
# so that an OS call slipping into it past the platform layer fails the check.
# Only OpenSSL's headers are borrowed from the host, for their declarations.
set -e
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
mkdir "$inc/openssl"
cp /usr/include/openssl/*.h "$inc/openssl/"
cp /usr/include/x86_64-linux-gnu/openssl/*.h "$inc/openssl/"
status=0
for f in src/scan/*.cpp src/concurrency/*.cpp src/report/*.cpp src/base/*.cpp; do
  "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -Isrc -isystem "$inc" "$f" || status=1
done
exit $status
