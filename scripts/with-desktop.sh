#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus, an Xvfb display
# and the openbox window manager. Used by the tests and for trying the program by hand.
set -euo pipefail
if [ "${KIV_IN_DESKTOP:-}" != "1" ]; then
  export KIV_IN_DESKTOP=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
export NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 &
wm=$!
# Give the window manager a moment to take the display.
for _ in $(seq 1 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break
  sleep 0.1
done
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
