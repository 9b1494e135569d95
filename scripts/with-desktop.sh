#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus, an Xvfb display
# and the openbox window manager. Used by the tests and for trying the program by hand.
#
# Everything the session makes (the bus socket, the display's cookie, the servers' logs) lives
# in one temporary folder, removed when the command ends, however it ends: Ctrl+C included.
# Xvfb takes a free display number itself, so several sessions can start at the same time.
# The servers run in sessions of their own: Ctrl+C in the terminal reaches only the command
# (and this script, which then ends them), not the display or the window manager under it.
set -euo pipefail
if [ "${KIV_IN_DESKTOP:-}" = "1" ]; then
  exec "$@"  # already inside a session
fi

session=$(mktemp -d -t kiv-desktop-session.XXXXXX)
servers=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  touch "$session/ending"
  [ ! -s "$session/openbox.pid" ] || kill "$(cat "$session/openbox.pid")" 2>/dev/null || true
  [ ${#servers[@]} -eq 0 ] || kill "${servers[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$session"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to 30 s (a loaded machine is slow to start servers) for a command to succeed.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "with-desktop.sh: $what did not start" >&2
  return 1
}

# The session bus, its socket in our folder.
# Services the bus starts on demand (the accessibility registry, say) write to its output: the log.
setsid dbus-daemon --session --nofork --address="unix:dir=$session" --print-address=3 \
  3>"$session/bus-address" >"$session/dbus.log" 2>&1 &
servers+=($!)
wait_for "the D-Bus session bus" test -s "$session/bus-address" || { cat "$session/dbus.log" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$session/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# The display. The server reads its cookie from a file of its own before it knows its number;
# clients find the cookie under that number in $XAUTHORITY.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$session/server-auth" "$session/Xauthority"
xauth -q -f "$session/server-auth" add :0 . "$cookie"
setsid Xvfb -displayfd 4 -screen 0 1600x1000x24 -nolisten tcp -auth "$session/server-auth" \
  4>"$session/display" >"$session/xvfb.log" 2>&1 &
servers+=($!)
wait_for "Xvfb" test -s "$session/display" || { cat "$session/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$session/display")"
export XAUTHORITY="$session/Xauthority"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

export KIV_IN_DESKTOP=1 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
# The window manager, watched: one that ends while the command runs leaves windows unmanaged
# (never given WM_STATE, never minimised), which shows up only as a test's timeout. Say so at
# once, with its log, and start it again: a new openbox takes on the windows already there.
(
  for start in 1 2 3 4; do
    setsid openbox >"$session/openbox.log" 2>&1 &
    echo $! >"$session/openbox.pid"
    wait $! && status=0 || status=$?
    [ ! -e "$session/ending" ] || exit 0
    echo "with-desktop.sh: openbox ended with status $status at $(date -u +%T) while the command ran; its log:" >&2
    cat "$session/openbox.log" >&2
    if [ "$start" -lt 4 ]; then echo "with-desktop.sh: starting openbox again" >&2; fi
  done
) &
servers+=($!)
wait_for "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window' ||
  { cat "$session/openbox.log" >&2; exit 1; }

# Not exec: the folder goes once the command ends.
"$@"
