#!/usr/bin/env bash
# Builds the Debian package of quilt: a release build without the tests in
# build-package/, packed by CPack into build-package/quillet_<version>_<arch>.deb.
# Install it with
#   apt install ./build-package/quillet_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ dpkg-dev libarchive-dev
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILT_TESTS=OFF >/dev/null
ninja -C build-package quilt
rm -f build-package/quillet_*.deb
(cd build-package && cpack -G DEB)
ls build-package/quillet_*.deb
