#!/bin/sh
# Makes a fresh wine prefix in $1 for the Windows tests: no window manager
# waits, a CJK font for the window's font family, and .txt opened by the
# test helper $2 (tests/windows/helper.cpp), so that the shell's default
# action can be observed. That action is the verb "edit", as an editor that
# takes over text files makes it; "open" records a call of two arguments,
# which no test takes for the viewer's.
set -e
[ $# -eq 2 ] || { echo "usage: $0 PREFIX HELPER.exe" >&2; exit 2; }
WINEPREFIX=$1
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
windows="$WINEPREFIX/drive_c/windows"
cp "$2" "$windows/dedupe-helper.exe"
cp /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$windows/Fonts/"
reg="$WINEPREFIX/setup.reg"
# Without a window manager, a managed window's close waits 2 s for one. A
# crash ends the program at once, with its backtrace on stderr, instead of
# waiting for somebody to close the debugger's window.
printf '%s\r\n' 'REGEDIT4' '' \
  '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Managed"="N"' '' \
  '[HKEY_CURRENT_USER\Software\Wine\WineDbg]' '"ShowCrashDialog"=dword:00000000' '' \
  '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]' \
  '"SourceHanSansCN-Bold"="WenQuanYi Micro Hei"' '' \
  '[HKEY_CLASSES_ROOT\.txt]' '@="txtfile"' '' \
  '[HKEY_CLASSES_ROOT\txtfile\shell]' '@="edit"' '' \
  '[HKEY_CLASSES_ROOT\txtfile\shell\edit\command]' \
  '@="\"C:\\windows\\dedupe-helper.exe\" open \"%1\""' '' \
  '[HKEY_CLASSES_ROOT\txtfile\shell\open\command]' \
  '@="\"C:\\windows\\dedupe-helper.exe\" open \"not the default verb\" \"%1\""' '' >"$reg"
wine regedit /S "$reg" >/dev/null 2>&1
rm -f "$reg"
# The registry reaches its files only when the server ends.
wineserver -w
