#!/bin/sh
# Cross-builds Tcl/Tk 8.6 and libcrypto for 64-bit Windows from Debian's
# source packages, once per machine and version, into a cache outside the
# repository; prints the cache folder (holding tcl/, tk/ and openssl/).
#
# Debian ships no Windows binaries of these, only their sources. They are
# fetched through a private apt configuration so that the machine's own apt
# sources and lists stay untouched.
set -e
host=x86_64-w64-mingw32
# Raise when the recipe below changes, so that old builds are not reused:
# the cache folder's name carries it, so a machine with an older build makes
# a new one (2: OpenSSL without its configuration file, no build-machine
# paths compiled in, DLLs stripped).
recipe=2
root="${XDG_CACHE_HOME:-$HOME/.cache}/dedupe-win"
apt="$root/apt"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
log() { echo "win-deps: $*" >&2; }
# One at a time: runs side by side (parallel test runs) would rewrite the
# private apt configuration and lists under each other's reads.
exec 9>"$root/.lock"
flock 9

# deb-src twins of the Debian archives and suites this machine uses.
: >"$apt/sources.list.d/debian-src.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
       }' "$f" >>"$apt/sources.list.d/debian-src.sources"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list \
    >"$apt/sources.list.d/debian-src.list"
fi
cat >"$apt/apt.conf" <<EOF
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$apt/sources.list.d";
Dir::State::lists "$apt/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$apt/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$apt/apt.conf"

# The lists are refreshed at most once a day; offline, the last build stands.
stamp="$apt/lists/.updated"
if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
  if apt-get -q update >"$apt/update.log" 2>&1; then
    touch "$stamp"
  elif last=$(cat "$root/current" 2>/dev/null) && [ -f "$last/.done" ] &&
    [ "${last%-r$recipe}" != "$last" ]; then
    # Only a build of this recipe: an older one lacks what it changed.
    log "apt-get update failed (see $apt/update.log); using the last build"
    echo "$last"
    exit 0
  else
    cat "$apt/update.log" >&2
    exit 1
  fi
fi

version() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1
}
v_tcl=$(version tcl8.6)
v_tk=$(version tk8.6)
v_ssl=$(version openssl)
if [ -z "$v_tcl" ] || [ -z "$v_tk" ] || [ -z "$v_ssl" ]; then
  log "source packages not found (tcl8.6 '$v_tcl', tk8.6 '$v_tk', openssl '$v_ssl')"
  exit 1
fi
key="tcl$v_tcl-tk$v_tk-openssl$v_ssl-r$recipe"
out="$root/$key"
if [ -f "$out/.done" ]; then
  echo "$out" >"$root/current"
  echo "$out"
  exit 0
fi

work="$root/work"
rm -rf "$work" "$out"
mkdir -p "$work/src" "$out"
cd "$work/src"
# Only the upstream tarballs are used. openssl's .dsc and Debian tarball can
# be missing from the security archive while its orig tarball, checked
# against the index's hash, arrives: so the tarballs decide, not the exit code.
for p in "tcl8.6=$v_tcl" "tk8.6=$v_tk" "openssl=$v_ssl"; do
  apt-get -q source --download-only "$p" >"$work/source-${p%%=*}.log" 2>&1 ||
    log "apt-get source $p exited non-zero; checking its tarball"
done
upstream() { echo "$1" | sed 's/^[0-9]*://; s/-[^-]*$//'; }
tarball() {
  t=$(ls "$1_$(upstream "$2")".orig.tar.* 2>/dev/null | head -n 1)
  if [ -z "$t" ]; then
    cat "$work/source-$1.log" >&2
    log "no orig tarball of $1 $2"
    exit 1
  fi
  echo "$t"
}
t_tcl=$(tarball tcl8.6 "$v_tcl")
t_tk=$(tarball tk8.6 "$v_tk")
t_ssl=$(tarball openssl "$v_ssl")
for t in "$t_tcl" "$t_tk" "$t_ssl"; do tar -xf "$t"; done
d_tcl=$(ls -d "$work"/src/tcl8.6*/ | head -n 1)
d_tk=$(ls -d "$work"/src/tk8.6*/ | head -n 1)
d_ssl=$(ls -d "$work"/src/openssl-*/ | head -n 1)
jobs=$(nproc)
start=$(date +%s)
# Where the libraries would look for their own files at run time, compiled
# into them: a folder of Windows that only administrators can write to, and
# never a path of this machine. A path like /root/.cache/... is rooted, on
# Windows, on the current drive, where any user may create folders. The
# program points Tcl and Tk at its own folder (src/platform/tcl_load_win.cpp)
# and has libcrypto read no configuration (src/scan/digest.cpp), so none of
# these is looked at; they must still name no place another user could fill.
runtime="C:/Program Files/dedupe"
# No path of this machine in the debugging data either (the DLLs are stripped
# too), nor in any __FILE__.
maps="-ffile-prefix-map=$work/src=. -ffile-prefix-map=$root=."

# Each step below ends its part at a failure: set -e does not hold inside a
# subshell whose status is tested.

# Tcl, with Debian's static zlib inside tcl86.dll instead of a zlib1.dll.
log "building Tcl $v_tcl"
(
  cd "$d_tcl/win" || exit 1
  # Configured for the runtime folder, which tclPkgConfig.c compiles in as
  # ::tcl::pkgconfig's paths, and installed into the cache: the install's
  # folders only decide where the files go. (Tk compiles in none.)
  CFLAGS="$maps" ./configure --host=$host --enable-64bit --enable-threads \
    --prefix="$runtime/tcl" >"$work/tcl-configure.log" 2>&1 || exit 1
  make -j"$jobs" ZLIB_DLL_FILE= \
    LIBS="-lnetapi32 -lkernel32 -luser32 -ladvapi32 -luserenv -lws2_32 /usr/$host/lib/libz.a" \
    binaries libraries >"$work/tcl-make.log" 2>&1 || exit 1
  make ZLIB_DLL_FILE= prefix="$out/tcl" exec_prefix="$out/tcl" \
    libdir="$out/tcl/lib" install-binaries install-libraries >"$work/tcl-install.log" 2>&1 || exit 1
  [ -f "$out/tcl/lib/tcl8.6/init.tcl" ] || exit 1
  [ -f "$out/tcl/lib/libtclstub86.a" ] || exit 1
  $host-strip "$out/tcl/bin/tcl86.dll" || exit 1
) || { tail -n 40 "$work"/tcl-*.log >&2; exit 1; }

log "building Tk $v_tk"
(
  cd "$d_tk/win" || exit 1
  CFLAGS="$maps" ./configure --host=$host --enable-64bit --enable-threads \
    --prefix="$out/tk" --with-tcl="$d_tcl/win" \
    >"$work/tk-configure.log" 2>&1 || exit 1
  make -j"$jobs" binaries libraries >"$work/tk-make.log" 2>&1 || exit 1
  make install-binaries install-libraries >"$work/tk-install.log" 2>&1 || exit 1
  [ -f "$out/tk/lib/tk8.6/tk.tcl" ] || exit 1
  [ -f "$out/tk/lib/libtkstub86.a" ] || exit 1
  $host-strip "$out/tk/bin/tk86.dll" || exit 1
) || { tail -n 40 "$work"/tk-*.log >&2; exit 1; }

log "building libcrypto $v_ssl"
(
  cd "$d_ssl" || exit 1
  # No configuration file read of itself (no-autoload-config): one planted
  # where libcrypto looks could name a provider DLL to load into the
  # program. The program also initialises libcrypto without one, since some
  # of libcrypto's calls ask for it whatever this says. The folders compiled
  # in are given to make: Configure takes only a Unix path for them.
  ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests \
    no-autoload-config --prefix="$out/openssl" $maps \
    >"$work/openssl-configure.log" 2>&1 || exit 1
  ossl_make() {
    make -j"$jobs" OPENSSLDIR="$runtime/openssl/ssl" \
      ENGINESDIR="$runtime/openssl/lib/engines-3" \
      MODULESDIR="$runtime/openssl/lib/ossl-modules" "$@"
  }
  ossl_make build_generated >"$work/openssl-make.log" 2>&1 || exit 1
  ossl_make libcrypto.a >>"$work/openssl-make.log" 2>&1 || exit 1
  mkdir -p "$out/openssl/lib" "$out/openssl/include" || exit 1
  cp libcrypto.a "$out/openssl/lib/" || exit 1
  cp -R include/openssl "$out/openssl/include/" || exit 1
) || { tail -n 40 "$work"/openssl-*.log >&2; exit 1; }

log "built in $(($(date +%s) - start)) s on $jobs cores"
rm -rf "$work"
touch "$out/.done"
echo "$out" >"$root/current"
echo "$out"
