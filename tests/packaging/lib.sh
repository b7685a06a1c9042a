# Shared by the packaging tests: a tally of checks that ends each test with
# one summary line, and a scratch directory that is removed when every check
# passed and kept (and named) when one failed.
set -uo pipefail

passed=0
failed=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quilt-packaging.XXXXXX")

fail() {
  failed=$((failed + 1))
  echo "FAIL: $*" >&2
}

# check WHAT COMMAND...: one check; it passes when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else fail "$what"; fi
}

# check_fails WHAT COMMAND...: a check that must reject a broken input, so
# that a check which cannot fail shows up as a failure of its own.
check_fails() {
  local what=$1
  shift
  if "$@" 2>/dev/null; then fail "$what: a broken input went through"; else passed=$((passed + 1)); fi
}

# need TOOL PACKAGE: the tool is required; its absence fails the test.
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "$1 is missing: scripts/deps.sh $2" >&2
  exit 1
}

finish() {
  echo "$passed passed, $failed failed"
  if [ "$failed" -eq 0 ]; then
    rm -rf "$scratch"
    exit 0
  fi
  echo "scratch files kept in $scratch" >&2
  exit 1
}

# The version text of the program as its source declares it ("0.9beta6" of
# VERSION "/2 0.9beta6"), and the banner that starts its output.
source_version() {
  sed -n 's/.*VERSION = "\/[0-9]* \([^"]*\)".*/\1/p' "$1/src/app/quilt.h"
}
source_banner() {
  local name version
  name=$(sed -n 's/.* NAME = "\([^"]*\)".*/\1/p' "$1/src/app/quilt.h")
  version=$(sed -n 's/.*VERSION = "\([^"]*\)".*/\1/p' "$1/src/app/quilt.h")
  printf '%s%s\n' "$name" "$version"
}

# install_tree BUILD PREFIX: `cmake --install` of the build into PREFIX.
install_tree() {
  cmake --install "$1" --prefix "$2" >"$scratch/install.log" 2>&1 || {
    cat "$scratch/install.log" >&2
    return 1
  }
}
