#!/usr/bin/env bash
# scripts/install-deps.sh for a user whose sudo cannot install (it wants a password it cannot ask
# for): the user is told the command to run as root, not only sudo's own complaint. Stand-ins on
# PATH report every package missing and play that sudo; nothing is installed.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh"
source "$(dirname "$0")/temp_home.sh"
# Apart from the temporary HOME, which only its owner may enter: this folder is for another user.
dir=$(mktemp -d)
trap 'rm -rf -- "$home" "$dir"' EXIT
chmod 755 "$dir"
cp "$script" "$dir/install-deps.sh"
mkdir "$dir/bin"
printf '#!/bin/sh\nexit 0\n' >"$dir/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get must not run" >&2\nexit 3\n' >"$dir/bin/apt-get"
printf '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n' >"$dir/bin/sudo"
chmod 755 "$dir"/bin/* "$dir/install-deps.sh"

run=(env -i HOME="$dir" PATH="$dir/bin:/usr/bin:/bin" bash "$dir/install-deps.sh" build)
if [ "$(id -u)" -eq 0 ]; then
  # As root the script needs no sudo: play an ordinary user.
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
fi
status=0
out=$("${run[@]}" 2>&1) || status=$?
check "it fails" test "$status" -ne 0
check "it gives the command to run as root" grep -qF "apt-get update && apt-get install --no-install-recommends" <<<"$out"
check "apt-get does not run" test "$(grep -cF "apt-get must not run" <<<"$out")" -eq 0
[ "$failures" -eq 0 ] && echo "install-deps: all checks passed" || echo "its output: $out" >&2
exit "$failures"
