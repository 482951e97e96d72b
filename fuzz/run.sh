#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each for SECONDS.
#   fuzz/run.sh [SECONDS]     default 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh fuzz
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_BUILD_TESTS=OFF \
  -DQM_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$(nproc)"
status=0
for bin in "$build"/fuzz/fuzz_*; do
  name=$(basename "$bin")
  corpus=fuzz/corpus/${name#fuzz_}
  work=fuzz/corpus-work/${name#fuzz_}
  mkdir -p "$work" "$corpus"
  echo "== $name for ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work" "$corpus" 2>"$work/log.txt"; then
    echo "!! $name failed; see $work/log.txt"; tail -40 "$work/log.txt"; status=1
  else
    grep -E "^Done|#[0-9]+.*DONE" "$work/log.txt" | tail -1 || true
  fi
done
exit $status
