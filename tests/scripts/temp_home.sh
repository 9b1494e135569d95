# Sourced by the tests of the scripts a user runs: a temporary HOME that goes with the test, no
# XDG folders or prefix of the caller's, and `check`, which counts what failed in `failures`.
home=$(mktemp -d)
trap 'rm -rf -- "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME KIV_PREFIX
failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
