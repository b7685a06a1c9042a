#!/usr/bin/env bash
# `cmake --install`: the program, both manual pages where man finds them,
# the README, the bundled example and the units land under the prefix, and
# the installed example runs as the five-minute start describes: copied
# somewhere writable, `QUILT=$PWD quilt MYNET /P` compiles the segment.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
. "$src/tests/packaging/lib.sh"
need man man-db

prefix=$scratch/prefix
doc=$prefix/share/doc/quillet

same_file() { cmp -s "$1" "$2" || { echo "differs: $2" >&2; return 1; }; }
executable() { [ -f "$1" ] && [ -x "$1" ]; }

# prints_version PROGRAM: exit status 0 and the banner of the sources first.
prints_version() {
  local out
  out=$("$1" --version) || return 1
  [ "$(head -n1 <<<"$out")" = "$(source_banner "$src")" ] || { echo "banner: $(head -n1 <<<"$out")" >&2; return 1; }
}

# man_finds SECTION PAGE: man looks the page up under the prefix alone and
# finds the installed file.
man_finds() {
  local found
  found=$(MANPATH="$prefix/share/man" man -w "$1" "$2") || return 1
  [ "$found" = "$3" ] || { echo "man found $found" >&2; return 1; }
}

# example_installed: every file of examples/ is installed unchanged.
example_installed() {
  (cd "$src/examples" && find . -type f) | while IFS= read -r f; do
    same_file "$src/examples/$f" "$doc/examples/$f" || exit 1
  done
}

# example_runs: the installed example, copied into a scratch directory,
# compiles its segment and files its updates.
example_runs() {
  local run=$scratch/example segment
  cp -r "$doc/examples" "$run" && chmod -R u+w "$run" || return 1
  (cd "$run" && QUILT=$PWD "$prefix/bin/quilt" MYNET /P >"$scratch/example.out" 2>&1) ||
    { cat "$scratch/example.out" >&2; return 1; }
  segment=$(find "$run/out" -name 'MYNET.[0-9][0-9][0-9]')
  [ -n "$segment" ] && [ -s "$segment" ] || { echo "no segment file in $run/out" >&2; return 1; }
  [ -z "$(find "$run/in" -type f -iname '*.upd')" ] || { echo "updates left in $run/in" >&2; return 1; }
  grep -q ' QUILT created UPD ' "$run/quilt.log" || { echo "no 'created UPD' in the log" >&2; return 1; }
}

check "cmake --install" install_tree "$build" "$prefix"
check "program installed" executable "$prefix/bin/quilt"
check "installed program prints its version" prints_version "$prefix/bin/quilt"
check "quilt(1) installed" same_file "$src/docs/man/quilt.1" "$prefix/share/man/man1/quilt.1"
check "quilt.cfg(5) installed" same_file "$src/docs/man/quilt.cfg.5" "$prefix/share/man/man5/quilt.cfg.5"
check "man finds quilt(1)" man_finds 1 quilt "$prefix/share/man/man1/quilt.1"
check "man finds quilt.cfg(5)" man_finds 5 quilt.cfg "$prefix/share/man/man5/quilt.cfg.5"
check "README installed" same_file "$src/README.md" "$doc/README.md"
check "example configuration installed" same_file "$src/examples/quilt.cfg" "$doc/examples/quilt.cfg"
check "whole example installed" example_installed
check "crontab example installed" same_file "$src/contrib/crontab.example" "$doc/examples/crontab.example"
check "service installed" test -s "$prefix/lib/systemd/system/quilt@.service"
check "timer installed" same_file "$src/contrib/quilt@.timer" "$prefix/lib/systemd/system/quilt@.timer"
check "installed example runs" example_runs

finish
