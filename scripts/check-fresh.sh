#!/bin/sh
# Proves the README's two commands and the Debian package on a minimal
# Debian 12 that nobody prepared (debootstrap --variant=minbase bookworm).
#
# As root, on a Debian-like host with debootstrap, Xvfb, xdotool, xprop and
# ImageMagick's import:
#   sh scripts/check-fresh.sh
# Takes a few minutes (see the README); the base system is made once and kept
# in $DEDUPE_FRESH_CACHE (default /var/cache/dedupe-fresh), with the
# screenshots and the logs of the last check in its out/ folder. It checks the
# committed HEAD of this repository, cloned afresh: uncommitted changes are
# not part of it.
#
# 1. run:     in a fresh root, as nobody the run command prints the apt line,
#             and the test command one line with every package of all its
#             stages; as root the run command installs, builds and starts the
#             program, whose window must appear (class Dedupe) on an X server
#             of this host's. Then, with only the program's packages there, a
#             plain configure and build: the tests are left out, saying so.
# 2. test:    in the same root (its /tmp a tmpfs), the test command as root;
#             then the tests of a copy as nobody with TMPDIR set.
# 3. package: a packager's Release build of every target there, and its .deb,
#             which lintian must find without error or warning; in another
#             fresh root the .deb alone, installed by the README's command
#             (apt resolves its Depends), must start from the home folder,
#             show its window and write its log to ~/log.
# 4. compilers: every target, default and Release build types, GCC and Clang.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${DEDUPE_FRESH_CACHE:-/var/cache/dedupe-fresh}
mirror=${DEDUPE_FRESH_MIRROR:-http://deb.debian.org/debian}
out=$cache/out
title="重复文件删除工具"
path_in_root=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh.sh: needs root (debootstrap, chroot, mount)" >&2
  exit 1
fi
for tool in debootstrap Xvfb xdotool xprop import git; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-fresh.sh: $tool is missing; install it with:" >&2
    echo "  apt-get install -y debootstrap xvfb xdotool x11-utils imagemagick git" >&2
    exit 1
  fi
done

mkdir -p "$cache"
rm -rf "$out"
mkdir -p "$out"
started=$(date +%s)
step() { echo "== $(($(date +%s) - started)) s: $*"; }

# The base system, made once.
base=$cache/bookworm-minbase.tar
if [ ! -s "$base" ]; then
  step "debootstrap --variant=minbase bookworm"
  rm -rf --one-file-system "$cache/base.tmp"
  debootstrap --variant=minbase bookworm "$cache/base.tmp" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -20 "$out/debootstrap.log" >&2; exit 1; }
  tar -C "$cache/base.tmp" -cf "$base.part" .
  mv "$base.part" "$base"
  rm -rf --one-file-system "$cache/base.tmp"
fi

# Roots made by this run, unmounted and removed at the end; an X server of
# our own, stopped at the end.
roots=""
xvfb=""
cleanup() {
  for r in $roots; do unmount_root "$r"; done
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -f "$out/display"
}
unmount_root() {
  for m in tmp dev/pts dev proc sys; do
    mountpoint -q "$1/$m" && umount -l "$1/$m"
  done
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

new_root() {
  r=$cache/$1
  if [ -d "$r" ]; then
    unmount_root "$r"
    rm -rf --one-file-system "$r"
  fi
  mkdir -p "$r"
  tar -C "$r" -xf "$base"
  cp /etc/resolv.conf "$r/etc/resolv.conf"
  mount -t proc proc "$r/proc"
  mount -t sysfs sys "$r/sys"
  mount --bind /dev "$r/dev"
  mount --bind /dev/pts "$r/dev/pts"
  # A tmpfs /tmp: the tests must hold where listings come newest first.
  mount -t tmpfs -o size=6g,mode=1777 tmpfs "$r/tmp"
  roots="$roots $r"
}

# Runs a command in a root with the environment of a fresh login, not ours.
in_root() {
  r=$1
  shift
  chroot "$r" /usr/bin/env -i HOME=/root PATH=$path_in_root TERM=dumb "$@"
}

# The host's X server, reached from inside a root through its abstract
# socket, so that the run command needs no X server package of its own.
numfile=$out/display
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -ac -noreset 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$numfile" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
display=":$(cat "$numfile")"

# Waits up to $3 seconds for a window of Tk class $2 from a started program
# (pid $1); prints its id. By class: xdotool matches no title outside
# Latin-1.
wait_window() {
  i=0
  while [ $i -lt "$3" ]; do
    kill -0 "$1" 2>/dev/null || return 1
    w=$(DISPLAY=$display xdotool search --onlyvisible --class "^$2\$" 2>/dev/null | head -1) || true
    if [ -n "$w" ]; then
      echo "$w"
      return 0
    fi
    sleep 1
    i=$((i + 1))
  done
  return 1
}

# Checks the window's title and class, takes a screenshot, ends the program.
show_and_end() {
  w=$1 pid=$2 name=$3
  props=$(DISPLAY=$display xprop -id "$w" _NET_WM_NAME WM_CLASS)
  echo "window $w: $props" | tr '\n' ' '
  echo
  case $props in
    *"\"$title\""*'"dedupe", "Dedupe"'*) ;;
    *) echo "check-fresh.sh: not the main window of class Dedupe" >&2; exit 1 ;;
  esac
  sleep 1
  DISPLAY=$display import -window root "$out/$name.png"
  echo "screenshot: $out/$name.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# --- 1. run -----------------------------------------------------------------
step "fresh root for the README commands"
new_root fresh-root
root=$cache/fresh-root
git clone -q "$repo" "$root/root/dedupe"
echo "cloned $(git -C "$root/root/dedupe" log -1 --format='%h %s')"
cp -a "$root/root/dedupe" "$root/tmp/dedupe-user"
chown -R 65534:65534 "$root/tmp/dedupe-user"

step "run command as nobody: must print the apt line"
if in_root "$root" setpriv --reuid=65534 --regid=65534 --clear-groups \
  sh /tmp/dedupe-user/scripts/run.sh >"$out/run-nobody.log" 2>&1; then
  echo "check-fresh.sh: the run command went on without its packages" >&2
  exit 1
fi
cat "$out/run-nobody.log"
grep -q "apt-get install" "$out/run-nobody.log"

step "test command as nobody: must print one apt line for all its stages"
if in_root "$root" setpriv --reuid=65534 --regid=65534 --clear-groups \
  sh /tmp/dedupe-user/scripts/test.sh >"$out/test-nobody-deps.log" 2>&1; then
  echo "check-fresh.sh: the test command went on without its packages" >&2
  exit 1
fi
cat "$out/test-nobody-deps.log"
if [ "$(grep -c "apt-get install" "$out/test-nobody-deps.log")" -ne 1 ]; then
  echo "check-fresh.sh: the test command printed no apt line, or more than one" >&2
  exit 1
fi
# The Linux tests', the Windows build's and the wine tests' own packages.
for p in libgtest-dev libxres-dev libz-mingw-w64-dev tcl perl wine wine64 googletest; do
  grep -q "apt-get install.* $p\( \|\$\)" "$out/test-nobody-deps.log" ||
    { echo "check-fresh.sh: the test command's apt line lacks $p" >&2; exit 1; }
done

step "run command: sh scripts/run.sh (as root)"
# Started straight from here, not through a function, so that $! is the
# program once run.sh has exec'd it.
chroot "$root" /usr/bin/env -i HOME=/root PATH=$path_in_root TERM=dumb \
  DISPLAY="$display" sh /root/dedupe/scripts/run.sh >"$out/run.log" 2>&1 &
pid=$!
if ! w=$(wait_window "$pid" Dedupe 900); then
  tail -40 "$out/run.log" >&2
  echo "check-fresh.sh: the run command showed no window" >&2
  exit 1
fi
grep -E "^(Setting up|-- Found|\[[0-9]+/[0-9]+\] Linking)" "$out/run.log" | tail -8
show_and_end "$w" "$pid" run
for p in libgtest-dev xvfb xdotool libxres-dev; do
  if in_root "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    echo "check-fresh.sh: the run command installed $p, a test package" >&2
    exit 1
  fi
done
echo "run command: window shown; no test package installed"

step "plain configure and build with the program's packages alone"
if ! in_root "$root" sh -c 'cd /root/dedupe && export CMAKE_BUILD_PARALLEL_LEVEL=6 &&
    cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release && cmake --build build-plain' \
  >"$out/plain.log" 2>&1; then
  tail -40 "$out/plain.log" >&2
  echo "check-fresh.sh: a plain configure and build failed without the test packages" >&2
  exit 1
fi
grep -E "^-- Tests left out" "$out/plain.log" ||
  { echo "check-fresh.sh: the configure did not say the tests were left out" >&2; exit 1; }
if [ ! -x "$root/root/dedupe/build-plain/dedupe" ] || [ -e "$root/root/dedupe/build-plain/tests" ]; then
  echo "check-fresh.sh: the plain build did not make the program alone" >&2
  exit 1
fi
echo "plain build: the program built, the tests left out"

# --- 2. test ----------------------------------------------------------------
step "test command: sh scripts/test.sh (as root)"
if ! in_root "$root" sh /root/dedupe/scripts/test.sh >"$out/test.log" 2>&1; then
  tail -60 "$out/test.log" >&2
  echo "check-fresh.sh: the test command failed" >&2
  exit 1
fi
grep -E "^== |tests passed|tests failed" "$out/test.log"

step "test command as nobody, TMPDIR set"
in_root "$root" mkdir -m 1777 /tmp/user-tmp
if ! in_root "$root" setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME=/tmp/dedupe-user TMPDIR=/tmp/user-tmp \
  sh /tmp/dedupe-user/scripts/test.sh >"$out/test-nobody.log" 2>&1; then
  tail -60 "$out/test-nobody.log" >&2
  echo "check-fresh.sh: the test command failed as nobody" >&2
  exit 1
fi
grep -E "^== |tests passed|tests failed" "$out/test-nobody.log"
echo "skipped as nobody: $(grep -c '\*\*\*Skipped' "$out/test-nobody.log") test runs"
grep '\*\*\*Skipped' "$out/test-nobody.log" | sed 's/^/  /' | sort -u | head -20

# --- 3. package ----------------------------------------------------------------
step "packager's build: cmake -DCMAKE_BUILD_TYPE=Release, every target, then the .deb"
if ! in_root "$root" sh -c 'cd /root/dedupe &&
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build-release && cmake --build build-release --target package' \
  >"$out/package.log" 2>&1; then
  tail -40 "$out/package.log" >&2
  exit 1
fi
# GCC 12 warns at -O3 of overlaps inside libstdc++ (-Wrestrict, its bug
# 105651): shown, not fatal.
echo "Release build: built, $(grep -c 'warning:' "$out/package.log") warnings"
grep -E "generated" "$out/package.log" | sed 's/^/  /' 
deb=$(ls "$root"/root/dedupe/build-release/dedupe_*.deb)
cp "$deb" "$out/"
deb=$out/$(basename "$deb")
dpkg-deb -f "$deb" Package Version Depends
if dpkg-deb -f "$deb" Homepage | grep -q .; then
  dpkg-deb -f "$deb" Homepage | grep -qv "example\." ||
    { echo "check-fresh.sh: the package names a placeholder Homepage" >&2; exit 1; }
fi

step "lintian -I -E --pedantic on the .deb: no error or warning"
in_root "$root" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends lintian' \
  >"$out/lintian-install.log" 2>&1 || { tail -20 "$out/lintian-install.log" >&2; exit 1; }
status=0
in_root "$root" sh -c 'lintian -I -E --pedantic --fail-on error,warning /root/dedupe/build-release/dedupe_*.deb' \
  >"$out/lintian.log" 2>&1 || status=$?
grep -v "running with root privileges" "$out/lintian.log" || true
if [ $status -ne 0 ] || grep -qE "^[EW]: " "$out/lintian.log"; then
  echo "check-fresh.sh: lintian found errors or warnings in the package" >&2
  exit 1
fi
echo "lintian: $(grep -cE '^[IPX]: ' "$out/lintian.log") notes, no error or warning"

step "the .deb alone in another fresh root"
new_root deb-root
droot=$cache/deb-root
# Where the README has it: build-release/ of the repository's folder, which
# the install command runs in.
mkdir -p "$droot/root/dedupe/build-release"
cp "$deb" "$droot/root/dedupe/build-release/"
if ! in_root "$droot" sh -c 'cd /root/dedupe && apt-get update && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends ./build-release/dedupe_*.deb' \
  >"$out/deb-install.log" 2>&1; then
  tail -30 "$out/deb-install.log" >&2
  exit 1
fi
grep -E "^Setting up" "$out/deb-install.log" | sed 's/^/  /' | tail -6
for f in /usr/bin/dedupe /usr/share/applications/dedupe.desktop \
  /usr/share/icons/hicolor/scalable/apps/dedupe.svg \
  /usr/share/icons/hicolor/48x48/apps/dedupe.png /usr/share/man/man1/dedupe.1.gz \
  /usr/share/doc/dedupe/copyright /usr/share/doc/dedupe/changelog.gz; do
  [ -e "$droot$f" ] || { echo "check-fresh.sh: $f not installed" >&2; exit 1; }
done
grep "^StartupWMClass=" "$droot/usr/share/applications/dedupe.desktop"

# Two equal files, a press on 查重, and the log in the home folder, as from a
# launcher (which starts the program in the home folder).
mkdir -p "$droot/root/photos"
echo same >"$droot/root/photos/a.jpg"
echo same >"$droot/root/photos/b.jpg"
chroot "$droot" /usr/bin/env -i HOME=/root PATH=$path_in_root TERM=dumb \
  DISPLAY="$display" sh -c 'cd && exec dedupe' >"$out/deb-run.log" 2>&1 &
pid=$!
if ! w=$(wait_window "$pid" Dedupe 60); then
  cat "$out/deb-run.log" >&2
  echo "check-fresh.sh: the installed program showed no window" >&2
  exit 1
fi
DISPLAY=$display xdotool mousemove --window "$w" 130 45 click 1 type --delay 15 /root/photos
DISPLAY=$display xdotool mousemove --window "$w" 405 212 click 1
if ! box=$(wait_window "$pid" Dialog 30); then
  cat "$out/deb-run.log" >&2
  echo "check-fresh.sh: no box after the check" >&2
  exit 1
fi
DISPLAY=$display import -window root "$out/deb-box.png"
DISPLAY=$display xdotool mousemove --window "$box" 10 10 key Return
sleep 1
log=$(ls "$droot"/root/log/*.txt 2>/dev/null | head -1)
[ -n "$log" ] || { cat "$out/deb-run.log" >&2; echo "check-fresh.sh: no log in ~/log" >&2; exit 1; }
echo "log ${log#"$droot"}:"
cat "$log"
echo
show_and_end "$w" "$pid" deb

# --- 4. compilers ----------------------------------------------------------------
step "every target, default and Release build types, with GCC and Clang"
in_root "$root" sh -c 'apt-get install -y --no-install-recommends clang' >"$out/clang-install.log" 2>&1 ||
  { tail -20 "$out/clang-install.log" >&2; exit 1; }
for cxx in g++ clang++; do
  for type in "" Release; do
    dir=build-$cxx-${type:-default}
    if ! in_root "$root" sh -c "cd /root/dedupe &&
        cmake -S . -B $dir -G Ninja -DCMAKE_CXX_COMPILER=$cxx ${type:+-DCMAKE_BUILD_TYPE=$type} &&
        cmake --build $dir" >"$out/$dir.log" 2>&1; then
      tail -40 "$out/$dir.log" >&2
      exit 1
    fi
    echo "$cxx, build type ${type:-default}: built, $(grep -c 'warning:' "$out/$dir.log") warnings"
  done
done

step "all done"
