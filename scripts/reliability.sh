#!/usr/bin/env bash
# Runs every reliability and security proof: the sanitizer builds of the suite, the fuzz
# targets, the fault and load tests and the TLS scan; prints each step's figures and a summary.
#   scripts/reliability.sh          the full run (12 minutes on fifteen cores, more on fewer)
#   scripts/reliability.sh --ci     the fast part: stress tests at small counts and the TLS scan
#                                   (CI runs the sanitizer and fuzz steps on its own)
#   FUZZ_SECONDS=N                  seconds per fuzz target in the full run (default 300)
set -uo pipefail
cd "$(dirname "$0")/.."

mode=full
[[ "${1:-}" == "--ci" ]] && mode=ci
results=build/reliability
mkdir -p "$results"
passed=0 failed=0
summary=()

step() {  # step NAME COMMAND...: runs one proof, its output kept in build/reliability/NAME.log
  local name=$1 started=$SECONDS
  shift
  echo "==> $name: $*"
  "$@" 2>&1 | tee "$results/$name.log" |
    grep --line-buffered -E '(FIGURE|^\| |^[a-z]+ +(ok|FAIL)|^stress:|^tls-scan:|% tests passed|^!!)'
  local status=${PIPESTATUS[0]}
  if [[ $status -eq 0 ]]; then
    passed=$((passed + 1))
    summary+=("pass  $name ($((SECONDS - started)) s)")
  else
    failed=$((failed + 1))
    summary+=("FAIL  $name ($((SECONDS - started)) s), see $results/$name.log")
  fi
}

if [[ $mode == full ]]; then
  step sanitize-address bash scripts/sanitize.sh address
  step sanitize-thread bash scripts/sanitize.sh thread
  # The fault and load scenarios against both sanitizer builds of the daemon; the terminate
  # under load is then also a leak check of a busy tunnel run.
  step stress-address env ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
    bash tests/stress/run.sh --ci --daemon build-asan/quillmoor
  step stress-thread env TSAN_OPTIONS=halt_on_error=1 bash tests/stress/run.sh --ci --daemon build-tsan/quillmoor
  step fuzz bash fuzz/run.sh "${FUZZ_SECONDS:-300}"
  step stress bash tests/stress/run.sh
else
  step stress bash tests/stress/run.sh --ci
fi
step tls-scan bash scripts/tls-scan.sh --markdown "$results/tls-scan.md"

printf '%s\n' "${summary[@]}"
echo "reliability: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
