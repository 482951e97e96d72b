#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each for SECONDS,
# several at a time. New inputs go to fuzz/corpus-work/NAME/, crashes are kept there too.
#   fuzz/run.sh [SECONDS] [TARGET...]     default 60 seconds, every target
#   FUZZ_JOBS=N                            targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bash scripts/setup.sh fuzz
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_BUILD_TESTS=OFF \
  -DQM_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

dictOf() {
  case "$1" in
    config | decode | preprocess | jsonformat) echo fuzz/dict/config.dict ;;
    custom) echo fuzz/dict/custom.dict ;;
    keypair | pem) echo fuzz/dict/pem.dict ;;
    options) echo fuzz/dict/options.dict ;;
    proxyheader) echo fuzz/dict/proxyheader.dict ;;
  esac
}

runOne() {  # runOne NAME: one target for the given time; its summary line on standard output
  local name=$1 bin=$build/fuzz/fuzz_$1
  local corpus=fuzz/corpus/$name work=fuzz/corpus-work/$name
  mkdir -p "$work" "$corpus"
  local args=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$work/")
  local dict
  dict=$(dictOf "$name")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ASAN_OPTIONS=detect_leaks=1 \
      "$bin" "${args[@]}" "$work" "$corpus" >"$work/log.txt" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt")
    printf '%-12s ok   %9s runs in %ss, corpus %s files\n' "$name" "${runs:-?}" "$seconds" \
      "$(ls "$work" "$corpus" | grep -vc -e '^log.txt$' -e ':$' -e '^$')"
  else
    printf '%-12s FAIL see %s/log.txt\n' "$name" "$work"
    grep -m1 -A30 -E '^==[0-9]+==ERROR|runtime error|deadly signal|ERROR: libFuzzer' "$work/log.txt" | head -40
    return 1
  fi
}

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "${bin#"$build"/fuzz/fuzz_}")"); done
fi
jobs=${FUZZ_JOBS:-$(nproc)}
status=0
pids=()
for name in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || status=1; done
  runOne "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
