#!/usr/bin/env bash
# Scans a default TLS listener of the daemon with testssl.sh (P-256 and RSA certificates) and
# checks: nothing below TLS 1.2; no NULL, anonymous, export, RC4, DES or 3DES suites; forward
# secrecy on every suite. Then proves the check on a deliberately weak listener.
#   scripts/tls-scan.sh [--markdown FILE]     FILE receives the result table
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh scan
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmoor qm_stress >/dev/null
export QUILLMOOR_BIN=$PWD/$build/quillmoor QM_STRESS_BIN=$PWD/$build/tests/stress/qm_stress
export PYTHONPATH=$PWD/tests/stress PYTHONDONTWRITEBYTECODE=1
python3 tests/stress/tls_scan.py "$@"
echo "== the check objects to a weak listener"
python3 tests/stress/tls_scan.py --expect-fail \
  --custom "minversion: tls1.0; ciphersuites: rsa-aes_128_cbc_sha, ecdhe_rsa-aes_128_cbc_sha" >/dev/null
echo "tls-scan: default listener passes, weak listener refused"
