#!/bin/sh
# Starts the backends that the example configurations dial: plain HTTP on 127.0.0.1:8080 and
# 127.0.0.1:8090, and HTTPS on 127.0.0.1:9443 with the backend certificate of make-certs.sh.
# Each answers every GET with one line naming itself. Runs in the foreground until Ctrl-C.
#
#   backends.sh [-p HTTP_PORT]... [-t TLS_PORT] [DIR]
#
# DIR is the folder of make-certs.sh's certificates (default: the certs folder beside this
# script). -p replaces the default HTTP ports (give it once per port), -t the TLS port.
set -eu

http_ports=
tls_port=9443
while getopts p:t: opt; do
    case $opt in
        p) http_ports="$http_ports $OPTARG" ;;
        t) tls_port=$OPTARG ;;
        *) echo "usage: $0 [-p HTTP_PORT]... [-t TLS_PORT] [DIR]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
dir=${1:-$(dirname "$0")/certs}
http_ports=${http_ports:-8080 8090}

if [ ! -r "$dir/backend.pem" ] || [ ! -r "$dir/backend.key" ]; then
    echo "backends: no $dir/backend.pem and backend.key; run make-certs.sh first" >&2
    exit 1
fi
command -v python3 >/dev/null || { echo "backends: python3 is required" >&2; exit 1; }

# One process serves every port, so Ctrl-C (or one kill) ends them all.
# shellcheck disable=SC2086 # the port list is split into words on purpose
exec python3 -c '
import http.server, signal, ssl, sys, threading

cert_dir, tls_port, http_ports = sys.argv[1], int(sys.argv[2]), [int(p) for p in sys.argv[3:]]

class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = ("Hello from the %s backend on port %d.\n" % (self.server.kind, self.server.server_port)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        sys.stderr.write("backends: %s %s\n" % (self.server.server_port, format % args))

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        sys.stderr.write("backends: %d: %s\n" % (self.server_port, sys.exc_info()[1]))

def serve(port, context=None):
    server = Server(("127.0.0.1", port), Answer)
    server.kind = "HTTPS" if context else "HTTP"
    if context:
        # The handshake runs in the connection thread, on its first read, not in accept.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("backends: %s on 127.0.0.1:%d" % (server.kind, port), flush=True)

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    for port in http_ports:
        serve(port)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_dir + "/backend.pem", cert_dir + "/backend.key")
    context.set_alpn_protocols(["http/1.1"])
    serve(tls_port, context)
    print("backends: running; Ctrl-C ends them", flush=True)
    threading.Event().wait()
except OSError as e:
    sys.exit("backends: %s" % e)
except KeyboardInterrupt:
    pass
' "$dir" "$tls_port" $http_ports
