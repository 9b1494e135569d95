#!/usr/bin/env bash
# A stand-in server ends with the process that started it, also when that process is killed and
# never stops it (a test that crashed): nothing is left holding the test runner's output open.
set -euo pipefail
support="$(cd "$(dirname "$0")/../support" && pwd)"
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT

# The parent starts the stand-in, says its process id, then waits for it for ever; the
# stand-in's own first line is its port, once it serves.
coproc parent {
  exec bash -c 'python3 "$1/webclient_standin.py" --port 0 --root "$2" & echo "$!"; wait' _ "$support" "$dir"
}
exec {output}<&"${parent[0]}"  # bash forgets the coprocess's descriptors once it ends
read -r -t 60 standin <&"$output"
read -r -t 60 port <&"$output"
[ -n "$port" ] || { echo "FAILED: the stand-in never served" >&2; exit 1; }
kill -0 "$standin"

kill -KILL "$parent_PID"
# The output ends once no process holds it open any longer.
if ! timeout 60 cat <&"$output" >/dev/null; then
  kill -KILL "$standin" 2>/dev/null || true
  echo "FAILED: the stand-in outlived the process that started it" >&2
  exit 1
fi
echo "standin lifetime: the stand-in ended with its parent"
