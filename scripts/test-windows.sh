#!/bin/sh
# The Windows program: cross-builds Tcl/Tk and libcrypto (once per machine),
# then dedupe.exe and its zip, checks what was linked, and runs the wine tests
# against the unpacked zip in a fresh wine prefix on a private X server.
# The Linux side of the wine tests is built in build/, as scripts/test.sh
# builds it.
set -e
cd "$(dirname "$0")/.."
t0=$(date +%s)
sh scripts/deps.sh wine

echo "== Windows: build"
DEDUPE_WIN_CMAKE_OPTIONS="-DDEDUPE_WERROR=ON" \
  sh scripts/build-windows.sh wine_helper platform_win_test
[ -d build ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDEDUPE_TESTS=ON >/dev/null
cmake --build build --target wine_test

work=$(mktemp -d)
xvfb=""
cleanup() {
  [ -d "$work/prefix" ] && WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Windows: the shipped zip"
zip=$(ls build-win/dedupe-*-win64.zip)
(cd "$work" && cmake -E tar xf "$OLDPWD/$zip")
ship="$work/dedupe"
ls "$ship"
[ "$(LC_ALL=C ls "$ship" | tr '\n' ' ')" = "LICENSE.txt README.md dedupe.exe licenses tcl tcl86.dll tk tk86.dll " ]
[ "$(LC_ALL=C ls "$ship/licenses" | tr '\n' ' ')" = "$(LC_ALL=C ls cmake/licenses | tr '\n' ' ')" ]
[ -f "$ship/tcl/init.tcl" ] && [ -f "$ship/tk/tk.tcl" ] && [ ! -e "$ship/tk/demos" ]
dump=$(x86_64-w64-mingw32-objdump -p "$ship/dedupe.exe")
echo "$dump" | grep -q 'Subsystem.*(Windows GUI)'
# Only system libraries: the rest is inside, and the two DLLs shipped beside
# it are loaded at start-up, so that a missing one can be reported.
libs=$(echo "$dump" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
echo "imports: $libs"
for l in $libs; do
  case $l in
  kernel32.dll | user32.dll | advapi32.dll | shell32.dll | \
    ole32.dll | ws2_32.dll | crypt32.dll | bcrypt.dll | msvcrt.dll) ;;
  *) echo "dedupe.exe imports $l; only system libraries may be imported" >&2; exit 1 ;;
  esac
done

# No shipped binary holds a path of the machine that built it, in 8-bit or
# UTF-16 text, as a reproducible build would have it: not this tree, nor the
# dependencies' cache, the home folder, the temporary folder or the system's
# folders, whose libraries and headers went into the build. On Windows such
# a path is rooted on the current drive, where any user may create folders.
echo "== Windows: no build-machine paths"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/dedupe-win"
found=$(find "$ship" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort |
  while read -r f; do
    { strings -a -n 5 "$f"; strings -a -n 5 -e l "$f"; } |
      grep -F -e "$PWD" -e "$(cd "$PWD" && pwd -P)" -e "$cache" -e "$HOME/" \
        -e /usr/ -e /tmp/ -e /home/ -e /root/ -e /build/ -e /work/ \
        -e /var/ -e /opt/ |
      sort -u | sed "s|^|${f#"$ship"/}: |"
  done)
if [ -n "$found" ]; then
  echo "$found" | head -n 40 >&2
  echo "shipped binaries hold paths of this machine (above)" >&2
  exit 1
fi
echo "none in $(find "$ship" -type f \( -iname '*.exe' -o -iname '*.dll' \) | wc -l) binaries"

echo "== Windows: wine prefix"
numfile="$work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -ac -noreset 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$numfile" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=":$(cat "$numfile")"
WINEPREFIX="$work/prefix"
export DISPLAY WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine turns file names into Unix bytes by the locale's character set; in the
# C locale of a bare machine a Chinese name cannot be made at all.
export LC_ALL=C.UTF-8
t1=$(date +%s)
sh scripts/wine-prefix.sh "$WINEPREFIX" build-win/wine_helper.exe
echo "prefix made in $(($(date +%s) - t1)) s"
# One server for every start of the run; each start then costs ~1 s less.
wineserver -p </dev/null >/dev/null 2>&1

# A share for the tests of paths of the form \\server\share: wine finds
# \\dedupe-host\share in dosdevices/unc.
mkdir -p "$work/share" "$WINEPREFIX/dosdevices/unc/dedupe-host"
ln -s "$work/share" "$WINEPREFIX/dosdevices/unc/dedupe-host/share"
export DEDUPE_TEST_SHARE='\\dedupe-host\share'

echo "== Windows: tests under wine"
mkdir "$work/scratch"
(cd "$work/scratch" && wine "$OLDPWD/build-win/platform_win_test.exe")
DEDUPE_WIN_DIR="$ship" build/tests/wine_test
echo "Windows stage: $(($(date +%s) - t0)) s"
