#!/usr/bin/env bash
# Writes the seed corpora of the TLS targets (keypair, pem) with the openssl command, from the
# same kinds of files the unit test fixtures make; the text targets' seeds are kept as written.
#   fuzz/seed.sh        rewrites fuzz/corpus/keypair and fuzz/corpus/pem
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass="pass:s3cret phrase"
(
  cd "$work"
  exec 2>openssl.log
  openssl ecparam -name prime256v1 -genkey -noout -out ca.key
  openssl req -x509 -new -key ca.key -subj "/CN=Seed CA" -days 3650 -out ca.pem
  openssl ecparam -name prime256v1 -genkey -noout -out leaf.key
  openssl req -new -key leaf.key -subj "/CN=localhost" -out leaf.csr
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out leaf.pem
  cat leaf.pem ca.pem >chain.pem
  openssl ec -in leaf.key -aes256 -passout "$pass" -out leaf-aes256.key
  openssl ec -in leaf.key -des -passout "$pass" -provider legacy -provider default -out leaf-des.key
  openssl ec -in leaf.key -des3 -passout "$pass" -out leaf-des3.key
  openssl pkey -in leaf.key -aes128 -passout "$pass" -out leaf-pkcs8.key
  openssl ecparam -name prime256v1 -genkey -out ecparam.key
  grep -q '^DEK-Info: ' leaf-des.key
  openssl x509 -in leaf.pem -outform DER -out leaf.der
)
rm -rf corpus/keypair corpus/pem
mkdir -p corpus/keypair corpus/pem
seed() {  # seed DIR NAME PART...: the parts joined by NUL bytes
  local dir=$1 name=$2
  shift 2
  local first=1
  for part in "$@"; do
    [[ $first -eq 1 ]] || printf '\0'
    first=0
    cat "$part"
  done >"corpus/$dir/$name"
}
printf 's3cret phrase' >"$work/pass"
printf 'wrong' >"$work/wrong"
: >"$work/empty"
seed keypair plain "$work/leaf.pem" "$work/leaf.key" "$work/empty"
seed keypair chain "$work/chain.pem" "$work/leaf.key" "$work/empty"
seed keypair aes256 "$work/leaf.pem" "$work/leaf-aes256.key" "$work/pass"
seed keypair des "$work/leaf.pem" "$work/leaf-des.key" "$work/pass"
seed keypair des3-wrong "$work/leaf.pem" "$work/leaf-des3.key" "$work/wrong"
seed keypair pkcs8 "$work/leaf.pem" "$work/leaf-pkcs8.key" "$work/pass"
seed keypair ecparam "$work/leaf.pem" "$work/ecparam.key" "$work/empty"
seed keypair mismatch "$work/ca.pem" "$work/leaf.key" "$work/empty"
seed pem pinned "$work/leaf.der" "$work/chain.pem"
cat "$work/leaf-aes256.key" "$work/leaf.pem" >"$work/key-first.pem"
seed pem key-first "$work/leaf.der" "$work/key-first.pem"
seed pem other "$work/leaf.der" "$work/ca.pem"
