#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need; quiet when present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libssl-dev openssl
  libc-ares-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  python3
  python3-prometheus-client
  curl
  groff
  haproxy
)
# Extra groups: "fuzz" (clang and its sanitizer runtimes), "bench", "docs", "package", "scan"
# (the TLS scanner).
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-14-dev llvm) ;;
    bench) packages+=(stunnel4 nginx-light libnginx-mod-stream gnuplot-nox) ;;
    docs) packages+=(groff man-db) ;;
    package) packages+=(dpkg-dev file) ;;
    scan) packages+=(testssl.sh) ;;
    *) echo "setup: unknown package group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
