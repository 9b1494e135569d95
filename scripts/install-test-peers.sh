#!/usr/bin/env bash
# Installs the npm packages that test peers need, from their committed lockfiles: the official
# Model Context Protocol SDK for the computer-use bridge's MCP server (tests/support/mcp-peer).
# Does nothing when the installed packages already match the lockfile. Needs node and npm
# (scripts/install-deps.sh installs them).
set -euo pipefail
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/support/mcp-peer"
stamp="$peer/node_modules/.kiv-lockfile"
if [ -f "$stamp" ] && cmp -s "$stamp" "$peer/package-lock.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: run scripts/install-deps.sh first" >&2; exit 1; }
echo "installing the MCP test peer's packages (npm ci in tests/support/mcp-peer)"
if ! (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error); then
  # The computer-use tests need these packages: without them they fail, and so does the run.
  echo "install-test-peers.sh: npm could not install the MCP test peer's packages from $(npm config get registry 2>/dev/null || echo 'its registry')." \
    "Check that this machine is online, its proxy (HTTPS_PROXY, or npm config get https-proxy) and its CA certificates" \
    "(ca-certificates, or NODE_EXTRA_CA_CERTS for a private CA); then run the tests again." >&2
  exit 1
fi
cp "$peer/package-lock.json" "$stamp"
