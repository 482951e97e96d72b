#!/usr/bin/env bash
# Builds the Debian package of Quillmoor into build-deb/ (or $BUILD_DIR) and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh package
build=${BUILD_DIR:-build-deb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/quillmoor_*.deb
