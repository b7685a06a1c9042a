#!/usr/bin/env bash
# Builds quilt and runs it on the bundled example segment in a scratch copy
# of examples/, then shows what the run left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ libarchive-dev
cmake -S . -B build -G Ninja -DQUILT_TESTS=OFF >/dev/null
ninja -C build quilt
run=build/example-run
rm -rf "$run"
mkdir -p "$run"
cp -r examples/. "$run/"
echo
echo "== quilt MYNET /P (in $run) =="
(cd "$run" && QUILT="$PWD" ../quilt MYNET /P) || true
echo
echo "== files left behind =="
(cd "$run" && find . -type f | sort)
echo
echo "== segment file =="
cat "$run"/out/MYNET.* 2>/dev/null | tr -d '\r' || true
echo
echo "== netmail written (kludge lines start with ^A) =="
for msg in $(ls "$run"/netmail/*.msg 2>/dev/null | sort -V); do
  echo "-- $(basename "$msg"): to $(head -c 72 "$msg" | tail -c 36 | tr -d '\0'), subject: $(head -c 144 "$msg" | tail -c 72 | tr -d '\0')"
  tail -c +191 "$msg" | tr -d '\0' | tr '\r' '\n' | cat -v
done
echo
echo "== log =="
tr -d '\r' < "$run/quilt.log" || true
