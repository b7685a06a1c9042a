#!/usr/bin/env bash
# The scheduling files of contrib/: the systemd service runs one segment
# quietly, hardened, may write every directory a run writes and leaves the
# configuration read-only; the timer starts it once a day; the crontab line
# is well formed, daily and quiet. systemd-analyze
# verifies the units as `cmake --install` puts them, with the program and
# the manual pages they name in place.
# Usage: units_test.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
. "$src/tests/packaging/lib.sh"

service=$src/contrib/quilt@.service
timer=$src/contrib/quilt@.timer
crontab=$src/contrib/crontab.example

# setting UNIT KEY: the values of KEY in UNIT, one a line, in order.
setting() { sed -n "s/^$2=//p" "$1"; }

# has_setting UNIT KEY=VALUE...: each setting is there exactly so.
has_setting() {
  local unit=$1 pair
  shift
  for pair in "$@"; do
    setting "$unit" "${pair%%=*}" | grep -qxF -- "${pair#*=}" || { echo "missing: $pair" >&2; return 1; }
  done
}

# writable UNIT DIR: DIR lies under a path the unit may write despite
# ProtectSystem=strict (ReadWritePaths=, with or without "-", or the state
# and logs directories systemd makes for it).
writable() {
  local unit=$1 dir=$2 path
  for path in $(setting "$unit" ReadWritePaths) \
    $(setting "$unit" StateDirectory | sed 's#^#/var/lib/#') \
    $(setting "$unit" LogsDirectory | sed 's#^#/var/log/#'); do
    path=${path#-}
    case "$dir/" in "$path"/*) return 0 ;; esac
  done
  echo "not writable under ProtectSystem=strict: $dir" >&2
  return 1
}

# A run only reads quilt.cfg, so the directory QUILT names stays read-only
# under ProtectSystem=strict; it works in its working directory, which must
# be writable.
config_dir_read_only() {
  local quilt_dir
  quilt_dir=$(setting "$1" Environment | sed -n 's/^QUILT=//p')
  [ -n "$quilt_dir" ] || { echo "no QUILT in Environment=" >&2; return 1; }
  ! writable "$1" "$quilt_dir" 2>/dev/null || { echo "writable: $quilt_dir" >&2; return 1; }
}
workdir_writable() { writable "$1" "$(setting "$1" WorkingDirectory)"; }

# runs_daily TIMER: the timer's calendar elapses every 24 hours.
runs_daily() {
  local when stamps a b c
  when=$(setting "$1" OnCalendar)
  [ -n "$when" ] || return 1
  command -v systemd-analyze >/dev/null 2>&1 || {
    [[ $when == daily || $when =~ ^\*-\*-\*\ [0-9]{2}:[0-9]{2}(:[0-9]{2})?$ ]]
    return
  }
  mapfile -t stamps < <(LC_ALL=C TZ=UTC systemd-analyze calendar --iterations=3 "$when" |
    sed -n 's/^ *\(Next elapse\|Iter\. #[0-9]*\): [A-Za-z]* //p')
  [ "${#stamps[@]}" -eq 3 ] || return 1
  a=$(TZ=UTC date -d "${stamps[0]}" +%s) b=$(TZ=UTC date -d "${stamps[1]}" +%s) c=$(TZ=UTC date -d "${stamps[2]}" +%s)
  [ $((b - a)) -eq 86400 ] && [ $((c - b)) -eq 86400 ]
}

# cron_field VALUE LOW HIGH: one time field of a crontab line: "*", or a
# list of numbers and ranges within LOW..HIGH, each with an optional step.
cron_field() {
  local item lo hi
  [[ $1 =~ ^[0-9*,/-]+$ ]] || return 1
  IFS=, read -ra items <<<"$1"
  for item in "${items[@]}"; do
    item=${item%/*}
    [ "$item" = "*" ] && continue
    lo=${item%-*} hi=${item#*-}
    [[ $lo =~ ^[0-9]+$ && $hi =~ ^[0-9]+$ ]] || return 1
    ((10#$lo >= $2 && 10#$hi <= $3 && 10#$lo <= 10#$hi)) || return 1
  done
}

# cron_lines FILE: the entries of a system crontab (no comments, blank
# lines or variable settings).
cron_lines() { grep -vE '^[[:space:]]*(#|$|[A-Za-z_]+=)' "$1"; }

# crontab_valid FILE: every entry has five valid time fields, a user and a
# command that sh can parse, and runs quilt --quiet on a section daily with
# QUILT set.
crontab_valid() {
  local count=0 m h dom mon dow user cmd
  while read -r m h dom mon dow user cmd; do
    count=$((count + 1))
    cron_field "$m" 0 59 && cron_field "$h" 0 23 && cron_field "$dom" 1 31 &&
      cron_field "$mon" 1 12 && cron_field "$dow" 0 7 || { echo "bad time fields: $m $h $dom $mon $dow" >&2; return 1; }
    [ "$dom $mon $dow" = "* * *" ] || { echo "not daily: $dom $mon $dow" >&2; return 1; }
    [[ $user =~ ^[a-z_][a-z0-9_-]*$ ]] || { echo "bad user field: $user" >&2; return 1; }
    sh -n -c "$cmd" || return 1
    [[ $cmd =~ QUILT=[^[:space:]]+\ [^[:space:]]*quilt\ --quiet\ [A-Za-z0-9_]+ ]] || { echo "does not run quilt --quiet SECTION with QUILT: $cmd" >&2; return 1; }
  done < <(cron_lines "$1")
  [ "$count" -gt 0 ]
}

check "service runs one segment" has_setting "$service" Type=oneshot "ExecStart=/usr/bin/quilt --quiet %i"
check "service is hardened" has_setting "$service" NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
  ProtectHome=read-only PrivateDevices=yes PrivateNetwork=yes CapabilityBoundingSet=
check "service leaves quilt.cfg read-only" config_dir_read_only "$service"
check "service may write its working directory" workdir_writable "$service"
check "service names its manual pages" has_setting "$service" "Documentation=man:quilt(1) man:quilt.cfg(5)"
check "timer starts the service daily" runs_daily "$timer"
check "timer catches up after downtime" has_setting "$timer" Persistent=true WantedBy=timers.target
check "crontab example" crontab_valid "$crontab"

# The checks above must bite.
mkdir -p "$scratch/broken"
sed 's#^ReadWritePaths=.*#ReadWritePaths=-/etc/quilt -/var/spool/ftn#' "$service" >"$scratch/broken/rw-config.service"
check_fails "a service that may write quilt.cfg" config_dir_read_only "$scratch/broken/rw-config.service"
sed 's#^OnCalendar=.*#OnCalendar=Fri *-*-* 03:30:00#' "$timer" >"$scratch/broken/weekly.timer"
check_fails "a weekly timer" runs_daily "$scratch/broken/weekly.timer"
printf '30 3 * * 5 ftn QUILT=/etc/quilt quilt --quiet MYNET\n' >"$scratch/broken/weekly.cron"
check_fails "a weekly crontab line" crontab_valid "$scratch/broken/weekly.cron"
printf '30 24 * * * ftn QUILT=/etc/quilt quilt --quiet MYNET\n' >"$scratch/broken/hour24.cron"
check_fails "a crontab line at hour 24" crontab_valid "$scratch/broken/hour24.cron"
printf '30 3 * * * ftn QUILT=/etc/quilt quilt MYNET\n' >"$scratch/broken/loud.cron"
check_fails "a crontab line without --quiet" crontab_valid "$scratch/broken/loud.cron"

# verify_quiet UNIT...: systemd-analyze verify passes and says nothing.
verify_quiet() {
  local out
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$@" 2>&1) || { echo "$out" >&2; return 1; }
  [ -z "$out" ] || { echo "$out" >&2; return 1; }
}

prefix=$scratch/prefix
check "cmake --install" install_tree "$build" "$prefix"
units=$prefix/lib/systemd/system
check "installed service runs the installed program" \
  has_setting "$units/quilt@.service" "ExecStart=$prefix/bin/quilt --quiet %i"
if command -v systemd-analyze >/dev/null 2>&1; then
  check "systemd-analyze verify" verify_quiet "$units/quilt@.service" "$units/quilt@.timer"
  cp "$units/quilt@.service" "$units/quilt@.timer" "$scratch/broken/"
  sed -i 's/^ProtectSystem=strict/ProtectSystem=strikt/' "$scratch/broken/quilt@.service"
  check_fails "systemd-analyze on a misspelt value" verify_quiet "$scratch/broken/quilt@.service"
else
  echo "note: systemd-analyze is not installed; the units were checked by their settings only"
fi

finish
