#!/usr/bin/env bash
# Builds the suite with sanitizers (g++) and runs it:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer), whole suite
#   scripts/sanitize.sh thread    ThreadSanitizer, the engine's tests
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-address}
bash scripts/setup.sh
case "$kind" in
  # The benchmark smoke measures the release build against its peers; it is no correctness test.
  address) sanitize="address,undefined"; build=build-asan; filter=(-E "^bench\."); targets=() ;;
  # The engine's tests run the daemon alone, so the rest of the suite is not built.
  thread) sanitize="thread"; build=build-tsan; filter=(-R "${TSAN_TESTS:-e2e\.test_(relay|tls|runner|engine)}")
    targets=(--target quillmoor) ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac

# g++, the compiler the daemon ships with (DEVELOPERS.md). A tree configured for clang is redone.
if grep -qs '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then rm -rf "$build"; fi
CC=gcc CXX=g++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$sanitize" \
  -DQM_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "${filter[@]}"
