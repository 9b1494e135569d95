#!/usr/bin/env bash
# Installs every Debian package that building, running and testing kiv-desktop needs.
# Debian 12 (bookworm). Run as root, or with sudo available.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the program
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libasio-dev nlohmann-json3-dev libbrotli-dev brotli libsodium-dev
  libx11-dev libxi-dev libayatana-appindicator3-1 libdbus-1-dev
  xdg-utils desktop-file-utils
  # tests and the desktop session they run in
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox dbus dbus-x11 xdotool x11-utils imagemagick
  python3 redis-server minisign curl ca-certificates
  # stand-ins the shell tests run: a key grabber (Xlib), a tray host on the session bus
  python3-xlib python3-dbus python3-gi gir1.2-glib-2.0 wmctrl
)

$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
