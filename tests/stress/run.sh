#!/usr/bin/env bash
# Runs the fault and load tests against a fresh build; each test prints its figures.
#   tests/stress/run.sh [--ci] [--build DIR] [SCRIPT...]
#     --ci        smaller counts (a few minutes on two cores); default: the documented counts
#     --daemon P  run the daemon binary P, a sanitizer build, instead of DIR's (memory figures
#                 are then shown but not judged: the sanitizer keeps freed memory)
#     SCRIPT      stress_load stress_faults stress_pressure (default: all of them)
# Figures are also written as JSON lines to DIR/stress-results.jsonl.
set -euo pipefail
cd "$(dirname "$0")/../.."

scale=full
build=build
daemon=
scripts=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --ci) scale=ci ;;
    --build) build=$2; shift ;;
    --daemon) daemon=$(realpath "$2"); export QM_STRESS_SANITIZED=1; shift ;;
    *) scripts+=("$1") ;;
  esac
  shift
done
[[ ${#scripts[@]} -gt 0 ]] || scripts=(stress_load stress_faults stress_pressure)

bash scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmoor qm_stress >/dev/null

export QUILLMOOR_BIN=${daemon:-$PWD/$build/quillmoor} QM_STRESS_BIN=$PWD/$build/tests/stress/qm_stress
export QM_STRESS_SCALE=$scale QM_STRESS_RESULTS=$PWD/$build/stress-results.jsonl
export PYTHONPATH=$PWD/tests/stress PYTHONDONTWRITEBYTECODE=1
: >"$QM_STRESS_RESULTS"
passed=0 failed=0
for s in "${scripts[@]}"; do
  s=${s%.py}
  echo "== $s ($scale)"
  if timeout 3600 python3 "tests/stress/$s.py" 2>&1 | sed 's/^/   /'; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "!! $s failed"
  fi
done
echo "stress: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
