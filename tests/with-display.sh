#!/bin/sh
# Runs a command with an X display: the one in DISPLAY, or a private Xvfb on a
# display number that Xvfb picks itself, so parallel runs never collide.
if [ -n "$DISPLAY" ]; then exec "$@"; fi
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp -ac -noreset 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$numfile" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=":$(cat "$numfile")" "$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -f "$numfile"
exit $rc
