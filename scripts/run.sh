#!/usr/bin/env bash
# Builds kiv-desktop, installs it for the current user under ~/.local (KIV_PREFIX changes that):
# the program, its desktop entry with the kiv:// scheme and its icons; then starts it.
# Arguments go to CMake, for example -DKIV_WEB_CLIENT_BASE=https://kiv.your-company.example
# (CMake remembers them in build-release/ for later runs). scripts/uninstall.sh removes it again.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${KIV_PREFIX:-$HOME/.local}"
build=build-release

have_display() { [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; }
if have_display; then
  bash scripts/install-deps.sh build run
else
  bash scripts/install-deps.sh build run session
fi

cmake -S . -B "$build" -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=Release \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" "$@"

echo "Settings compiled into this build (values given with -D earlier stay until given again):"
while read -r name value; do
  printf '  %-28s %s\n' "$name" "$value"
  case "$name" in
  KIV_WEB_CLIENT_BASE) base=$value ;;
  KIV_IDENTIFIER) identifier=$value ;;
  esac
done <"$build/kiv-settings.txt"
if [ "$base" = "https://kiv.example" ]; then
  echo "Note: https://kiv.example is a placeholder, so this build reaches no web client and shows" \
    "\"Can't reach KIV.\"; build with -DKIV_WEB_CLIENT_BASE=<your KIV server>." >&2
fi

cmake --build "$build" -j "$(nproc)"
cmake --install "$build" >/dev/null

# Builds for another web client left entries that would start this build too.
bash scripts/remove-earlier-entries.sh "$prefix" "$identifier"

# Let the desktop know about the entry and the kiv:// scheme.
update-desktop-database "$prefix/share/applications" 2>/dev/null || true
xdg-mime default "$identifier.desktop" x-scheme-handler/kiv 2>/dev/null || true
echo "Installed: $prefix/lib/kiv-desktop (the program), $prefix/bin/kiv-desktop," \
  "$prefix/share/applications/$identifier.desktop and the icons; scripts/uninstall.sh removes them."

program="$prefix/bin/kiv-desktop"
if have_display; then
  echo "Starting KIV. Closing its window hides it: quit with \"Quit KIV\" in its tray menu (with no" \
    "tray on this desktop, closing the window quits), or press Ctrl+C here."
  exec "$program"
fi
echo "No display here: KIV runs on a private virtual display (Xvfb), where its window cannot be" \
  "seen. Press Ctrl+C to stop it."
exec scripts/with-desktop.sh "$program"
