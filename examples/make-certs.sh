#!/bin/sh
# Makes the certificates that the example configurations name: a private CA, a server and a
# backend certificate for localhost and 127.0.0.1, and a client certificate.
#
#   make-certs.sh [-f] [-g GROUP] [DIR]
#
# DIR defaults to the certs folder beside this script, which is where the examples look.
# -f replaces certificates that are there already; -g GROUP makes the server, backend and
# client keys readable by that group (mode 0640), as a service that runs as GROUP needs
# (e.g. -g quillmoor).
set -eu

force=
group=
while getopts fg: opt; do
    case $opt in
        f) force=1 ;;
        g) group=$OPTARG ;;
        *) echo "usage: $0 [-f] [-g GROUP] [DIR]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
dir=${1:-$(dirname "$0")/certs}

if [ -e "$dir/ca.pem" ] && [ -z "$force" ]; then
    echo "make-certs: $dir/ca.pem exists; use -f to make new certificates" >&2
    exit 1
fi
command -v openssl >/dev/null || { echo "make-certs: openssl is required" >&2; exit 1; }

umask 077
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

days=825
subj="/O=Quillmoor example"

# key NAME: a P-256 key in NAME.key
key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/$1.key" 2>/dev/null
}

# leaf NAME CN EXTENSIONS: NAME.pem signed by the CA
leaf() {
    key "$1"
    openssl req -new -key "$dir/$1.key" -subj "$subj/CN=$2" -out "$work/$1.csr"
    printf '%s\n' "$3" >"$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -CAserial "$work/ca.srl" -days "$days" -sha256 \
        -extfile "$work/$1.ext" -out "$dir/$1.pem" 2>/dev/null
}

key ca
openssl req -x509 -new -key "$dir/ca.key" -subj "$subj/CN=Quillmoor example CA" -days "$days" \
    -sha256 -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$dir/ca.pem"

names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
leaf server localhost "basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
$names"
leaf backend localhost "basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
$names"
leaf client quillmoor-client "basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"

chmod 0644 "$dir"/*.pem
chmod 0755 "$dir"
if [ -n "$group" ]; then
    # The CA key stays the owner's: the service needs the keys it presents, not the CA's.
    for name in server backend client; do
        chgrp "$group" "$dir/$name.key"
        chmod 0640 "$dir/$name.key"
    done
fi
echo "make-certs: certificates in $dir (ca, server, backend, client)"
