#!/usr/bin/env bash
# The Debian package: CPack builds it from this build, it carries the
# program's version and the files of `cmake --install` under /usr, it is
# installed with dpkg into a scratch root (the machine's own package
# database stays untouched), the program runs from there, and it is
# removed again without leaving a file behind.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
. "$src/tests/packaging/lib.sh"
need cpack cmake
need dpkg dpkg
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev

root=$scratch/root
deb=

# host_state: the machine's own record of the package, to compare before
# and after.
host_state() { dpkg-query -W -f='${Status} ${Version}\n' quillet 2>/dev/null || echo absent; }
host_before=$(host_state)

build_package() {
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/pkg" -G DEB >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; return 1; }
  local debs=("$scratch"/pkg/quillet_*.deb)
  [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one quillet_*.deb" >&2; return 1; }
  deb=${debs[0]}
}

field() { dpkg-deb -f "$deb" "$1"; }

# The Debian form of the program's version: "~" before a pre-release word.
debian_version() { source_version "$src" | sed -E 's/^([0-9.]+)([a-z])/\1~\2/'; }

control_fields() {
  [ "$(field Package)" = quillet ] || { echo "Package: $(field Package)" >&2; return 1; }
  case "$(field Version)" in
    "$(debian_version)"-*) ;;
    *) echo "Version: $(field Version), program $(source_version "$src")" >&2; return 1 ;;
  esac
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || return 1
  field Depends | grep -q 'libc6' || { echo "Depends: $(field Depends)" >&2; return 1; }
  field Conflicts | grep -qw quilt || { echo "no conflict with Debian's quilt" >&2; return 1; }
}

# contents_complete: the files of the install, all under /usr.
contents_complete() {
  local listing path
  listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  for path in ./usr/bin/quilt ./usr/share/man/man1/quilt.1 ./usr/share/man/man5/quilt.cfg.5 \
    ./usr/share/doc/quillet/examples/quilt.cfg ./usr/share/doc/quillet/examples/crontab.example \
    ./usr/lib/systemd/system/quilt@.service ./usr/lib/systemd/system/quilt@.timer; do
    grep -qxF "$path" <<<"$listing" || { echo "missing in package: $path" >&2; return 1; }
  done
  ! grep -v '^\./usr/' <<<"$listing" | grep -vqx '\./' || { echo "files outside /usr" >&2; return 1; }
}

dpkg_root() {
  local force=(--force-depends)
  [ "$(id -u)" -eq 0 ] || force+=(--force-not-root --force-script-chrootless)
  dpkg --root="$root" "${force[@]}" "$@" >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; return 1; }
}

install_scratch() {
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" &&
    touch "$root/var/lib/dpkg/status" &&
    dpkg_root -i "$deb" &&
    [ "$(dpkg-query --root="$root" -W -f='${Status}' quillet)" = "install ok installed" ]
}

runs_from_root() {
  local out
  out=$("$root/usr/bin/quilt" --version) || return 1
  [ "$(head -n1 <<<"$out")" = "$(source_banner "$src")" ]
}

unit_names_package_path() { grep -qxF 'ExecStart=/usr/bin/quilt --quiet %i' "$root/usr/lib/systemd/system/quilt@.service"; }

removes_cleanly() {
  dpkg_root -r quillet || return 1
  local left
  left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o -type f -print)
  [ -z "$left" ] || { echo "left behind: $left" >&2; return 1; }
}

check "cpack builds the package" build_package
if [ -n "$deb" ]; then
  check "control fields" control_fields
  check "package contents" contents_complete
  check "dpkg installs it into a scratch root" install_scratch
  check "quilt --version runs from the scratch root" runs_from_root
  check "the service names /usr/bin/quilt" unit_names_package_path
  check "dpkg removes it again" removes_cleanly
fi
check "the machine's package database is unchanged" test "$(host_state)" = "$host_before"

finish
