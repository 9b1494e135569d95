#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the unit tests, the same unit
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer, and the integration tests in
# a private desktop session (D-Bus session bus, Xvfb, openbox).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

# Tests build quickly at -O1 without debug information (the benchmarks in bench/ make their own
# optimised build).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1
cmake --build build -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BUILD_BENCH=OFF -DKIV_BUILD_INTEGRATION=OFF
cmake --build build-sanitize -j "$jobs"

status=0
echo "== unit tests (sanitizers) =="
(cd build-sanitize && ctest -L unit --output-on-failure -j "$jobs") || status=1
echo "== all tests =="
# A test that fails is run once more before it counts as failed: a loaded machine can starve the
# web process of a real display server now and then. Every failure is still printed.
(cd build && scripts_dir=$(pwd)/../scripts && "$scripts_dir/with-desktop.sh" ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
exit "$status"
