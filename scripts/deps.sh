#!/bin/sh
# Installs what a fresh Debian 12 lacks for building and running the program
# (with "test", for the whole test command, its Windows stage included; with
# "windows" or "wine", for the Windows program alone or its tests). As root it
# runs apt-get; otherwise it prints the one line to run, for everything at
# once, so that nobody meets a second missing package half-way through.
set -e
# xdg-open needs file(1) to know the log for a text file; without it nothing
# opens on a desktop nobody configured. make: CMake's default generator.
# dpkg-dev: dpkg-shlibdeps, which the .deb's library dependencies come from.
program="cmake ninja-build make g++ tcl8.6-dev tk8.6-dev libssl-dev
         fonts-wqy-microhei xdg-utils file dpkg-dev"
# The Windows program: tcl because installing Tcl for Windows runs the
# host's tclsh for its time-zone data, perl for OpenSSL's Configure.
windows="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build make
         tcl perl"
wine="wine wine64 xvfb xdotool fonts-wqy-microhei googletest"
# The tests of the Linux build, the format and lint checks, and the core's
# compile check with the Windows compiler; fuse3 and python3-fusepy for a
# folder of files that lie about their size or never answer a read.
tests="libgtest-dev xvfb xdotool libx11-dev libxres-dev x11-utils clang-format
       cppcheck util-linux g++-mingw-w64-x86-64-posix fuse3 python3-fusepy"
case "$1" in
"") pkgs=$program ;;
# scripts/test.sh ends with scripts/test-windows.sh.
test) pkgs="$program $tests $windows $wine" ;;
windows) pkgs=$windows ;;
# The wine tests: the Windows program, and their Linux side (tests/wine_test).
wine) pkgs="$program $windows $wine libgtest-dev libx11-dev libxres-dev" ;;
*)
  echo "usage: $0 [test|windows|wine]" >&2
  exit 2
  ;;
esac
missing=""
for p in $pkgs; do
  case " $missing " in *" $p "*) continue ;; esac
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
