#!/usr/bin/env bash
# Installs what is needed, builds everything the tests use and runs every test twice: the unit and
# integration tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then the same
# tests in the plain build; the integration tests run in a private desktop session (D-Bus session
# bus, Xvfb, openbox). The failures of every phase are repeated at the end, with the time each
# phase took. The benchmarks are built and run by bench/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh build run session test
# npm packages of the test peers, from their lockfiles (ctest installs them too when missing).
bash scripts/install-test-peers.sh

# Tests build quickly at -O1 without debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DKIV_BUILD_BENCH=OFF
cmake --build build -j "$jobs"

# The sanitizers' build: the code that makes windows runs under them too. Leaks that are the
# engine's own are listed in tests/lsan-suppressions.txt, which the tests of this build read.
sanitize_started=$(date +%s)
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BUILD_BENCH=OFF -DKIV_BUILD_INTEGRATION=ON
cmake --build build-sanitize -j "$jobs"
echo "the sanitizers' build took $(( $(date +%s) - sanitize_started )) s"

phases=()
# Runs one phase's ctest in a build folder, its output also kept in the folder's test-output.log.
run_phase() {
  local name=$1 folder=$2 started
  shift 2
  echo "== $name =="
  started=$(date +%s)
  if (cd "$folder" && "$@" 2>&1 | tee test-output.log); then
    phases+=("$name|$folder|passed|$(( $(date +%s) - started ))")
  else
    phases+=("$name|$folder|failed|$(( $(date +%s) - started ))")
  fi
}
# A report of UndefinedBehaviorSanitizer says where it comes from.
UBSAN_OPTIONS=print_stacktrace=1 \
  run_phase "all tests (sanitizers)" build-sanitize "$PWD/scripts/with-desktop.sh" ctest --output-on-failure -j "$jobs"
# A test that fails fails the run: tests wait for what they need with generous deadlines, so a
# loaded machine makes them slower, not red.
run_phase "all tests" build "$PWD/scripts/with-desktop.sh" ctest --output-on-failure -j "$jobs"

status=0
echo
echo "== summary =="
for phase in "${phases[@]}"; do
  IFS='|' read -r name folder result seconds <<<"$phase"
  if [ "$result" = passed ]; then
    echo "$name: passed in $seconds s"
    continue
  fi
  status=1
  echo "$name: FAILED in $seconds s (whole output: $folder/test-output.log)"
  # ctest's own list of the failed tests, from its summary.
  sed -n '/^The following tests FAILED:/,$p' "$folder/test-output.log" | sed '1d; /^Errors while running CTest/d; s/^/  /'
  echo "  to run them again: (cd $folder && ../scripts/with-desktop.sh ctest --rerun-failed --output-on-failure)"
done
exit "$status"
