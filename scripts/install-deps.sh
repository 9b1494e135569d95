#!/usr/bin/env bash
# Installs the Debian 12 (bookworm) packages that a task needs, and only those still missing:
#
#   scripts/install-deps.sh build      compile the program: compiler, CMake, the libraries' headers
#   scripts/install-deps.sh run        what the installed program uses: the tray library, xdg-open,
#                                      the desktop-entry tools
#   scripts/install-deps.sh session    a private desktop session for a machine without a display:
#                                      Xvfb, openbox, a D-Bus session bus (scripts/with-desktop.sh)
#   scripts/install-deps.sh test       the tests: GoogleTest and the real programs they drive
#
# Several groups may be named at once. When every package is present it does nothing and needs
# no root. Otherwise it runs apt-get as root, or through sudo; with neither it prints the command
# to run as root and fails. None of these packages starts a service at boot.
set -euo pipefail

declare -A groups=(
  [build]="build-essential cmake ninja-build pkg-config
    libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev libx11-dev
    libasio-dev nlohmann-json3-dev libbrotli-dev libsodium-dev libarchive-dev"
  # The tray library is opened at run time; without it the program runs with no tray. The
  # server setup and the computer-use driver's install fetch their scripts with curl, verified
  # against the system's CAs.
  [run]="libayatana-appindicator3-1 xdg-utils desktop-file-utils curl ca-certificates"
  [session]="xvfb xauth openbox dbus-daemon x11-utils"
  # Real peers and tools of the tests: xdotool and wmctrl drive windows; the Python stand-ins
  # speak D-Bus and Xlib; minisign signs test releases; redis-tools holds the Redis server the
  # relay test talks to (Debian's redis-server package only adds a link and a boot service);
  # openssl makes the certificate of the HTTPS stand-in; node and npm run the computer-use
  # bridge's MCP server (scripts/install-test-peers.sh installs its npm packages).
  [test]="libgtest-dev libgmock-dev xdotool wmctrl
    python3 python3-dbus python3-gi gir1.2-glib-2.0 python3-xlib minisign redis-tools openssl
    nodejs npm"
)

if [ $# -eq 0 ]; then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
wanted=()
for group in "$@"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "install-deps.sh: no package group \"$group\" (build, run, session, test)" >&2
    exit 2
  fi
  read -r -a names <<<"$(echo ${groups[$group]})"
  wanted+=("${names[@]}")
done

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-deps.sh: this is not a Debian system; install the equivalents of:" >&2
  echo "  ${wanted[*]}" >&2
  exit 1
fi

declare -A installed=()
while read -r package state; do
  [ "$state" = ii ] && installed[$package]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null || true)
# NodeSource's nodejs package carries npm and conflicts with Debian's npm package: its npm counts.
if [ -n "${installed[nodejs]+set}" ] && command -v npm >/dev/null; then
  installed[npm]=1
fi
missing=()
for package in "${wanted[@]}"; do
  [ -n "${installed[$package]+set}" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && sudo -v; then
  as_root=(sudo)
else
  # No sudo, or one that cannot run it (a password that cannot be asked for or was refused, no
  # sudo rights): the user gets the command to run as root.
  echo "install-deps.sh: these Debian packages are missing, and installing them needs root:" >&2
  echo "  ${missing[*]}" >&2
  echo "Run as root (for example after \`su -\`), then run this command again:" >&2
  echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing Debian packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

# The names of what we installed, so they can be removed again (the README says how); apt marks
# what they pulled in as automatic, and `apt-get autoremove` takes that.
record="${XDG_STATE_HOME:-$HOME/.local/state}/kiv-desktop/debian-packages"
mkdir -p "$(dirname "$record")"
{ [ ! -f "$record" ] || cat "$record"; printf '%s\n' "${missing[@]}"; } | sort -u >"$record.new"
mv "$record.new" "$record"
echo "install-deps.sh: the names of the packages installed are kept in $record" >&2
