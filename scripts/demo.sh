#!/usr/bin/env bash
# Builds Quillmoor and runs one TLS tunnel in the foreground in front of a small HTTP backend:
# https://localhost:8443/ -> http://127.0.0.1:8080/. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillmoor

demo=build/demo
mkdir -p "$demo/www"
cd "$demo"

# A CA and a server certificate for localhost, made once.
if [[ ! -f server.pem ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Quillmoor Demo CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.pem 2>/dev/null
fi

echo "Hello through Quillmoor." >www/index.html
cat >demo.json <<'EOF'
{
    // https://localhost:8443/ in front of the plain HTTP backend on 127.0.0.1:8080
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 8443,
                "certs": [ { "cert": "server.pem", "key": "server.key" } ]
            },
            "connect": { "address": "127.0.0.1", "port": 8080 }
        }
    ]
}
EOF

python3 -m http.server 8080 --bind 127.0.0.1 --directory www >backend.log 2>&1 &
backend=$!
trap 'kill "$backend" 2>/dev/null || true' EXIT INT TERM

echo "Try it:  curl --cacert $PWD/ca.pem https://localhost:8443/"
../quillmoor --foreground --config demo.json
