#!/usr/bin/env bash
# Builds quilt with its tests and runs them all: once as shipped, once built
# with the address and undefined-behaviour sanitizers, the fault-injection
# sweep and the concurrency runs (label robustness) included. Warnings are
# errors here, and clang-tidy checks the sources when it is installed. Last,
# each libFuzzer target runs for FUZZ_SECONDS (10) seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ libgtest-dev faketime man-db groff-base dpkg-dev systemd clang-tidy libarchive-dev unzip libarchive-tools clang libclang-rt-14-dev
jobs=$(nproc 2>/dev/null || echo 2)

# Tests on, whatever an earlier scripts/example.sh left in the cache.
cmake -S . -B build -G Ninja -DQUILT_TESTS=ON -DQUILT_WERROR=ON >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

if command -v clang-tidy >/dev/null 2>&1; then
  echo "== clang-tidy =="
  find src -name '*.cpp' | sort | xargs -P "$jobs" -n 4 clang-tidy -p build --quiet
else
  echo "== clang-tidy not installed: static checks skipped =="
fi

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILT_SANITIZE=ON -DQUILT_WERROR=ON >/dev/null
ninja -C build/sanitize -j"$jobs"
# faketime preloads its library ahead of the sanitizer runtime.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j"$jobs"

echo "== fuzzing =="
FUZZ_SECONDS=${FUZZ_SECONDS:-10} fuzz/run.sh
