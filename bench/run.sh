#!/usr/bin/env bash
# Builds the desktop benchmarks (Release) and runs them in a private desktop session (its own
# D-Bus session bus, Xvfb, openbox), printing each one's figures next to its baseline.
#
#   bench/run.sh            build into build-bench/ and run everything
#   KIV_BENCH_BUILD_DIR=... to use another build directory
#
# The loopback build of the program expects its web client on 127.0.0.1:47815, a port the
# whole-program tests use too. When the machine allows it, the benchmarks run in a network
# namespace of their own, so they neither collide with a test run nor measure its traffic.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BENCH_BUILD_DIR:-$root/build-bench}
targets=(bench_bare_window bench_startup bench_boot_page_wait bench_idle_memory bench_invoke_roundtrip bench_second_launch bench_callout_show
  bench_installer_output bench_exitnode_flood
  kiv-desktop-loopback bench_process_run bench_computer_tool_call bench_computer_parallel)

case "${KIV_BENCH_STAGE:-build}" in
build)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "${targets[@]}"
  export KIV_BENCH_BUILD_DIR=$build KIV_BENCH_STAGE=network
  if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net "$0" "$@"
  elif unshare --net --map-root-user true 2>/dev/null; then
    exec unshare --net --map-root-user "$0" "$@"
  fi
  echo "note: no private network namespace; port 47815 must be free" >&2
  KIV_BENCH_STAGE=desktop exec "$root/scripts/with-desktop.sh" "$0" "$@"
  ;;
network)
  ip link set lo up
  KIV_BENCH_STAGE=desktop exec "$root/scripts/with-desktop.sh" "$0" "$@"
  ;;
desktop)
  echo "KIV desktop benchmarks — $(date '+%Y-%m-%d %H:%M %Z'), $(nproc) cores, $(uname -m)"
  echo "WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?'), GTK $(pkg-config --modversion gtk+-3.0 2>/dev/null || echo '?')"
  echo
  cd "$build/bench"
  ./bench_startup
  echo
  ./bench_boot_page_wait
  echo
  ./bench_invoke_roundtrip
  echo
  ./bench_idle_memory
  echo
  ./bench_second_launch
  echo
  ./bench_callout_show
  echo
  ./bench_installer_output
  echo
  ./bench_exitnode_flood
  echo
  ./bench_process_run
  echo
  bash "$root/scripts/install-test-peers.sh"
  ./bench_computer_tool_call
  echo
  ./bench_computer_parallel
  ;;
esac
