#!/usr/bin/env bash
# Installs what is needed, builds kiv-desktop, installs it for the current user (program,
# desktop entry with the kiv:// scheme, icons) under ~/.local and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${KIV_PREFIX:-$HOME/.local}"

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
cmake --build build-release -j "$(nproc)"
cmake --install build-release

# Let the desktop know about the entry and the kiv:// scheme.
identifier=$(sed -n 's/.*kIdentifier = "\(.*\)";/\1/p' build-release/config/kiv_config/generated/config/settings.hpp)
update-desktop-database "$prefix/share/applications" 2>/dev/null || true
xdg-mime default "$identifier.desktop" x-scheme-handler/kiv 2>/dev/null || true

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting in a private desktop session (Xvfb)." >&2
  exec scripts/with-desktop.sh "$prefix/bin/kiv-desktop"
fi
exec "$prefix/bin/kiv-desktop"
