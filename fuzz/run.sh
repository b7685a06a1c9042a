#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a short fixed time, starting from its seed
# corpus in fuzz/corpus/<target>. Fails when a target finds anything: the
# input is then in build/fuzz/findings/<target>/.
#
#   fuzz/run.sh            every target, FUZZ_SECONDS (15) each
#   fuzz/run.sh fuzz_ini   only the targets named
#
# Needs the Debian packages clang and libclang-rt-14-dev (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_ini fuzz_linecheck fuzz_netaddr fuzz_textreader
           fuzz_msgbase_fido fuzz_msgbase_squish fuzz_msgbase_hudson fuzz_msgbase_ezycom fuzz_msgbase_jam)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILT_TESTS=OFF -DQUILT_FUZZ=ON >/dev/null
ninja -C "$build" -j"$jobs" "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  work=$build/corpus/$target
  findings=$build/findings/$target
  mkdir -p "$work" "$findings"
  max_len=4096
  case $target in fuzz_msgbase_*) max_len=16384 ;; esac
  echo "== $target: $seconds s"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
       -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$build/$target.log" 2>&1; then
    tail -n 30 "$build/$target.log"
    failed+=("$target")
  else
    grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found something in: ${failed[*]} (inputs in $build/findings/)"
  exit 1
fi
echo "fuzzing found nothing"
