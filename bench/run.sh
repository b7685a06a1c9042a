#!/usr/bin/env bash
# Times full processing runs of quilt (`quilt BENCH /P`) on generated zones and
# sets each against the floor of the same job measured in the same run, then
# runs the Google Benchmark cases. Prints figures; never fails on speed (only
# on a failed build or a zone that cannot be written).
#
# The floor is the least work the job needs, done with coreutils on the same
# files: `wc -l` over the updates, `cat` of the body into a work file, `cksum`
# of it, `cat` of it into the output, and for each receipt one write of 1 200
# bytes flushed with fsync (quilt_floor_writes: all of them in one process, so
# that the floor holds no process starts).
#
# Settings (environment):
#   QUILT_BENCH_LINES     zone sizes in lines, default "10000 1000000"
#   QUILT_BENCH_REPEAT    timed runs per zone, default 3 (the median is shown)
#   QUILT_BENCH_STANDARD  STANDARD of the zone's section (e.g. FTS5000), default classic
#   QUILT_BENCH_MICRO     0 skips the Google Benchmark cases
#   QUILT_BENCH_STRACE    1 adds one run per zone under strace -c (system calls)
#   QUILT_BENCH_BUILD     build directory, default build/bench (Release)
#   QUILT_BENCH_WORK      where zones are written, default <build>/work (about
#                         six times the zone's size is needed)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILT_BENCH_BUILD:-$root/build/bench}
work=${QUILT_BENCH_WORK:-$build/work}
sizes=${QUILT_BENCH_LINES:-10000 1000000}
repeat=${QUILT_BENCH_REPEAT:-3}
standard=${QUILT_BENCH_STANDARD:-}
parts=100
receipt_bytes=1200

deps=(cmake ninja-build g++ libbenchmark-dev time)
[ "${QUILT_BENCH_STRACE:-0}" = 1 ] && deps+=(strace)
"$root/scripts/deps.sh" "${deps[@]}"

echo "== build (Release) in $build =="
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILT_BENCH=ON \
  -DQUILT_TESTS=OFF >/dev/null
if ! ninja -C "$build" quilt quilt_zonegen_cli quilt_floor_writes quilt_bench \
  >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log"
  exit 1
fi
mkdir -p "$work"

# Seconds between two $EPOCHREALTIME readings.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# A field of /usr/bin/time -v's report.
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }

# The floor of zone directory $1 with $2 receipts; prints its wall time.
floor() {
  local dir=$1 receipts=$2 t0 t1
  mkdir -p "$dir/floor"
  sync
  t0=$EPOCHREALTIME
  wc -l "$dir"/in/*.UPD >/dev/null
  cat "$dir/cpy.txt" "$dir/pro.txt" "$dir"/in/*.UPD "$dir/epi.txt" >"$dir/floor/work.tmp"
  cksum "$dir/floor/work.tmp" >/dev/null
  cat "$dir/floor/work.tmp" >"$dir/floor/out.lst"
  "$build/quilt_floor_writes" "$dir/floor" "$receipts" "$receipt_bytes"
  t1=$EPOCHREALTIME
  rm -rf "$dir/floor"
  elapsed "$t0" "$t1"
}

# One timed processing run in zone directory $1; prints "wall cpu peak_kb".
quilt_run() {
  local dir=$1 t0 t1 user sys
  sync
  t0=$EPOCHREALTIME
  (cd "$dir" && QUILT="$dir" MSGID= /usr/bin/time -v -o "$dir/time.txt" "$build/quilt" BENCH /P \
    >"$dir/console.txt" 2>&1) || true
  t1=$EPOCHREALTIME
  user=$(time_field "$dir/time.txt" "User time (seconds)")
  sys=$(time_field "$dir/time.txt" "System time (seconds)")
  echo "$(elapsed "$t0" "$t1") $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')" \
    "$(time_field "$dir/time.txt" "Maximum resident set size (kbytes)")"
}

# What a run left behind, so that a broken run never passes for a fast one.
outcome() {
  local dir=$1
  echo "receipts $(find "$dir/netmail" -name '*.msg' | wc -l)," \
    "accepted $(find "$dir/upd" -type f | wc -l), rejected $(find "$dir/bad" -type f | wc -l)," \
    "left in inbound $(find "$dir/in" -type f | wc -l)," \
    "segment $(find "$dir/out" -type f -printf '%f %s bytes' | head -1)," \
    "errors logged $(grep -c '^!' "$dir/quilt.log" || true)"
}

summary=()
for lines in $sizes; do
  zone="$work/zone-$lines${standard:+-$standard}"
  shape="lines=$lines parts=$parts standard=$standard"
  if [ "$(cat "$zone/.shape" 2>/dev/null)" != "$shape" ]; then
    rm -rf "$zone"
    "$build/quilt_zonegen" --lines "$lines" --parts "$parts" ${standard:+--standard "$standard"} "$zone" |
      sed 's/^/generated /'
    echo "$shape" >"$zone/.shape"
  fi
  receipts=$(find "$zone/in" -type f | wc -l)
  mb=$(du -sm "$zone/in" | cut -f1)
  echo
  echo "== zone of $lines lines ($mb MB of updates, $receipts parts${standard:+, STANDARD=$standard}) =="
  printf '%-4s %9s %9s %10s %9s %7s\n' run wall_s cpu_s peak_kb floor_s ratio
  walls=() cpus=() peaks=() floors=() ratios=()
  for ((r = 1; r <= repeat; r++)); do
    dir="$work/run-$lines"
    rm -rf "$dir"
    cp -a "$zone" "$dir"
    f=$(floor "$dir" "$receipts")
    read -r w c p < <(quilt_run "$dir")
    ratio=$(awk -v w="$w" -v f="$f" 'BEGIN { printf "%.2f", w / f }')
    printf '%-4s %9s %9s %10s %9s %7s\n' "$r" "$w" "$c" "$p" "$f" "$ratio"
    walls+=("$w") cpus+=("$c") peaks+=("$p") floors+=("$f") ratios+=("$ratio")
    [ "$r" = 1 ] && echo "     $(outcome "$dir")"
  done
  line=$(printf '%-11s wall %6.3f s  cpu %6.3f s  peak %6s KB  floor %6.3f s  ratio %5.2f' \
    "$lines" "$(median "${walls[@]}")" "$(median "${cpus[@]}")" "$(median "${peaks[@]}")" \
    "$(median "${floors[@]}")" "$(median "${ratios[@]}")")
  echo "median:     ${line#* }"
  summary+=("$line")

  if [ "${QUILT_BENCH_STRACE:-0}" = 1 ]; then
    dir="$work/run-$lines"
    rm -rf "$dir"
    cp -a "$zone" "$dir"
    (cd "$dir" && QUILT="$dir" MSGID= strace -f -c -o "$dir/strace.txt" "$build/quilt" BENCH /P \
      >/dev/null 2>&1) || true
    echo "system calls:"
    awk '$NF ~ /^(fsync|fdatasync|read|write|pread64|pwrite64|openat|newfstatat|statx|stat|lstat|rename|renameat2|fcntl)$/ { printf "  %-10s %s\n", $NF, $4 }' \
      "$dir/strace.txt"
  fi
  rm -rf "$work/run-$lines"
done

echo
echo "== summary (medians of $repeat runs) =="
printf '%s\n' "${summary[@]}"

if [ "${QUILT_BENCH_MICRO:-1}" != 0 ]; then
  echo
  echo "== Google Benchmark cases =="
  "$build/quilt_bench"
fi
