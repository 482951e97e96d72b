"""The example configurations: each one reads back with --showcfg, runs as it stands, and answers
the curl commands of its comments with the backends that backends.sh starts."""
import glob
import os
import re
import select
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from qmproxy import parse_v2, read_header, v1_line
from qmservice import Backend, Daemon, exchange, not_built, tls_server_context, wait_listening
from qmtest import BIN, ScratchTestCase, free_port, run

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")
BANNER = b"\nQuillmoor (version 1.1, build 6137)\n\n"

LISTEN_SETTINGS = ("minversion:tls1.2;maxversion:tls1.3;ciphersuites:ecdhe_ecdsa-aes_128_gcm_sha256,"
                   "ecdhe_ecdsa-aes_256_gcm_sha384,ecdhe_ecdsa-chacha20_poly1305_sha256;"
                   "curvepreferences:x25519,p256,p384;nextprotos:http/1.1;sessionticketsdisabled:true")

# Per example: the (listen port, connect port) of every tunnel in order, the settings strings
# (blanks removed) that the continued lines must join into, and per curl command of its
# comments the port it asks and the backend of backends.sh (kind, port) that must answer.
EXPECTED = {
    "tls-termination.json": {"tunnels": [(8443, 8080)], "custom": [], "curl": [(8443, "HTTP", 8080)]},
    "tls-origination.json": {"tunnels": [(8081, 9443)], "custom": [], "curl": [(8081, "HTTPS", 9443)]},
    "mutual-tls.json": {"tunnels": [(8444, 8080), (8082, 8444)], "custom": [],
                        "curl": [(8444, "HTTP", 8080), (8082, "HTTP", 8080)]},
    "split-tunnels.json": {"tunnels": [(8445, 8080), (8446, 8090)], "custom": [],
                           "curl": [(8445, "HTTP", 8080), (8446, "HTTP", 8090)]},
    "behind-load-balancer.json": {"tunnels": [(8448, 8080)], "custom": [], "curl": [(8448, "HTTP", 8080)]},
    "client-address.json": {"tunnels": [(8449, 8086)], "custom": [], "curl": []},
    "failover.json": {"tunnels": [(8450, 8080)], "custom": [], "curl": [(8450, "HTTP", 8080)]},
    "tls-settings.json": {"tunnels": [(8447, 9443)],
                          "custom": [LISTEN_SETTINGS, "maxversion:tls1.3;dynamicrecordsizingdisabled:true"],
                          "curl": [(8447, "HTTPS", 9443)]},
}
# The ports backends.sh serves by default, as its usage line and the README name them.
HTTP_BACKENDS, TLS_BACKEND = (8080, 8090), 9443

def example_names():
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES, "*.json")))


def squeeze(data):
    return re.sub(rb"\s+", b"", data)


class ExampleCopy:
    """The examples folder copied to a scratch folder, with certificates and free ports."""

    def __init__(self, root):
        self.dir = os.path.join(root, "examples")
        shutil.copytree(EXAMPLES, self.dir, ignore=shutil.ignore_patterns("certs"))
        self.certs = os.path.join(self.dir, "certs")
        self.ports = {}

    def make_certs(self):
        proc = subprocess.run(["sh", os.path.join(self.dir, "make-certs.sh")], capture_output=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr

    def remap_ports(self):
        """Gives every port number of the examples a free loopback port, the same in every file."""
        files = glob.glob(os.path.join(self.dir, "**", "*.json"), recursive=True)
        pattern = re.compile(r'("port"\s*:\s*)(\d+)')
        for path in files:
            with open(path) as f:
                for m in pattern.finditer(f.read()):
                    self.ports.setdefault(int(m.group(2)), None)
        for port in self.ports:
            self.ports[port] = free_port()
        for path in files:
            with open(path) as f:
                text = f.read()
            text = pattern.sub(lambda m: m.group(1) + str(self.ports[int(m.group(2))]), text)
            with open(path, "w") as f:
                f.write(text)

    def path(self, name):
        return os.path.join(self.dir, name)

    def cert(self, name):
        return os.path.join(self.certs, name)


class ShowcfgTest(ScratchTestCase):
    """--showcfg reads every example: comments, includes and continued lines resolve."""

    def test_every_example_is_covered(self):
        self.assertEqual(sorted(EXPECTED), example_names())

    def test_examples_read_back(self):
        copy = ExampleCopy(self.dir)
        for name in example_names():
            with self.subTest(example=name):
                path = copy.path(name)
                rc, out, err = run(["--showcfg", "--mono", "--config", path])
                self.assertEqual((rc, err), (0, b""), err)
                header = b"Configuration file: " + path.encode() + b"\n"
                self.assertTrue(out.startswith(BANNER + header), out[:200])
                body = squeeze(out)
                expected = EXPECTED[name]
                self.assertEqual(body.count(b'"listen":{'), len(expected["tunnels"]))
                for listen, connect in expected["tunnels"]:
                    self.assertIn(b'"listen":{"address":', body)
                    self.assertIn(b'"port":%d' % listen, body)
                    self.assertIn(b'"port":%d' % connect, body)
                for custom in expected["custom"]:
                    self.assertIn(b'"custom":"' + custom.encode() + b'"', body)


class RunTest(ScratchTestCase):
    """Each example runs with the certificates of make-certs.sh and carries traffic as described."""

    def setUp(self):
        super().setUp()
        self.copy = ExampleCopy(self.dir)
        self.copy.make_certs()
        self.copy.remap_ports()
        self.backends = []

    def tearDown(self):
        for backend in self.backends:
            backend.stop()
        super().tearDown()

    def port(self, number):
        return self.copy.ports[number]

    def backend(self, number, tag, tls_cert=None):
        context = None
        if tls_cert:
            context = tls_server_context(self.copy.cert(tls_cert + ".pem"), self.copy.cert(tls_cert + ".key"))
        backend = Backend(self.port(number), tag, context)
        self.backends.append(backend)
        return backend

    def client_context(self, client_cert=False):
        context = ssl.create_default_context(cafile=self.copy.cert("ca.pem"))
        if client_cert:
            context.load_cert_chain(self.copy.cert("client.pem"), self.copy.cert("client.key"))
        return context

    def start(self, name):
        daemon = Daemon([BIN, "--foreground", "--mono", "--config", self.copy.path(name)])
        self.addCleanup(daemon.stop)
        if not daemon.wait_started():
            rc, _ = daemon.stop()
            if not_built(rc, daemon.err):
                self.skipTest("the tunnel engine is not built yet")
            self.fail("%s did not start: %r" % (name, daemon.err))
        for listen, _ in EXPECTED[name]["tunnels"]:
            wait_listening(self.port(listen))
        return daemon

    def assertStopsCleanly(self, daemon):
        rc, out = daemon.stop()
        self.assertEqual(rc, 0, daemon.err)
        self.assertTrue(out.endswith(b"\n"))

    def test_tls_termination(self):
        self.backend(8080, "plain")
        daemon = self.start("tls-termination.json")
        self.assertEqual(exchange(self.port(8443), context=self.client_context()), b"plain:ping")
        self.assertStopsCleanly(daemon)

    def test_tls_origination_verifies_and_pins(self):
        backend = self.backend(9443, "tls", tls_cert="backend")
        daemon = self.start("tls-origination.json")
        self.assertEqual(exchange(self.port(8081)), b"tls:ping")
        # Same CA, same name, but not the pinned certificate: refused.
        backend.stop()
        self.backends.remove(backend)
        self.backend(9443, "impostor", tls_cert="server")
        self.assertEqual(exchange(self.port(8081)), b"")
        self.assertTrue(daemon.wait_for(b"Failed to verify server certificate"), daemon.err)
        self.assertIn(b"WARNING: Failed to dial to backend server: ", daemon.err)
        self.assertStopsCleanly(daemon)

    def test_mutual_tls(self):
        self.backend(8080, "plain")
        daemon = self.start("mutual-tls.json")
        self.assertEqual(exchange(self.port(8444), context=self.client_context(client_cert=True)),
                         b"plain:ping")
        self.assertEqual(exchange(self.port(8444), context=self.client_context()), b"")
        # Plain in, mutual TLS between the two tunnels, plain out.
        self.assertEqual(exchange(self.port(8082)), b"plain:ping")
        self.assertStopsCleanly(daemon)

    def test_split_tunnels(self):
        self.backend(8080, "web")
        self.backend(8090, "api")
        daemon = self.start("split-tunnels.json")
        self.assertEqual(exchange(self.port(8445), context=self.client_context()), b"web:ping")
        self.assertEqual(exchange(self.port(8446)), b"api:ping")
        self.assertStopsCleanly(daemon)

    def test_behind_load_balancer(self):
        """The address of the balancer's header is the client the access log names."""
        self.backend(8080, "plain")
        daemon = self.start("behind-load-balancer.json")
        with socket.create_connection(("127.0.0.1", self.port(8448)), timeout=10) as raw:
            raw.sendall(v1_line("203.0.113.7", "198.51.100.1", 50123, 443))
            with self.client_context().wrap_socket(raw, server_hostname="localhost") as conn:
                conn.sendall(b"ping")
                self.assertEqual(conn.recv(4096), b"plain:ping")
        self.assertTrue(daemon.wait_for(b" 203.0.113.7:50123 -> 127.0.0.1:"), daemon.err)
        # A client without the header is closed before its handshake.
        self.assertEqual(exchange(self.port(8448), context=self.client_context()), b"")
        self.assertTrue(daemon.wait_for(b"end=proxy-header"), daemon.err)
        self.assertStopsCleanly(daemon)

    def test_client_address(self):
        """The web server behind reads a version 2 header with the client and the TLS facts."""
        headers = []
        server = socket.create_server(("127.0.0.1", self.port(8086)))
        self.addCleanup(server.close)

        def web_server():
            conn, _ = server.accept()
            with conn:
                conn.settimeout(10)
                headers.append(parse_v2(read_header(conn)))
                conn.sendall(b"web:" + conn.recv(4096))

        thread = threading.Thread(target=web_server, daemon=True)
        thread.start()
        daemon = self.start("client-address.json")
        with socket.create_connection(("127.0.0.1", self.port(8449)), timeout=10) as raw:
            client = raw.getsockname()
            with self.client_context(client_cert=True).wrap_socket(raw, server_hostname="localhost") as conn:
                conn.sendall(b"ping")
                self.assertEqual(conn.recv(4096), b"web:ping")
        thread.join(10)
        header = headers[0]
        self.assertEqual((header["src"], header["sport"], header["dport"]), (client[0], client[1], self.port(8449)))
        self.assertEqual(header["tlvs"][0x02], b"localhost")
        self.assertEqual((header["ssl"]["client"], header["ssl"]["verify"], header["ssl"]["subs"][0x22]),
                         (0x07, 0, b"quillmoor-client"))
    def test_failover_passes_a_refused_connection_to_the_second_backend(self):
        first = self.backend(8080, "first")
        self.backend(8090, "second")
        daemon = self.start("failover.json")
        self.assertEqual(exchange(self.port(8450), context=self.client_context()), b"first:ping")
        first.stop()
        self.backends.remove(first)
        for _ in range(2):  # refused and marked down, then skipped
            self.assertEqual(exchange(self.port(8450), context=self.client_context()), b"second:ping")
        self.assertNotIn(b"Failed to dial", daemon.err)
        self.assertStopsCleanly(daemon)

    def test_tls_settings_take_effect(self):
        self.backend(9443, "tls", tls_cert="backend")
        daemon = self.start("tls-settings.json")
        port = self.port(8447)

        # Mended: the example offered h2 in front of its HTTP/1.1 backend, so a client that
        # offers both (curl does) agreed on h2 and then waited for ever. Now it gets http/1.1,
        # and a client that speaks h2 alone is refused.
        for offered, selected in [(["h2", "http/1.1"], "http/1.1"), (["http/1.1"], "http/1.1"), (["h2"], None)]:
            with self.subTest(alpn=offered):
                context = self.client_context()
                context.set_alpn_protocols(offered)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                    if selected is None:
                        with self.assertRaises(ssl.SSLError):
                            context.wrap_socket(raw, server_hostname="localhost")
                        continue
                    with context.wrap_socket(raw, server_hostname="localhost") as conn:
                        self.assertEqual(conn.selected_alpn_protocol(), selected)
        self.assertEqual(exchange(port, context=self.client_context()), b"tls:ping")

        for cipher, works in [("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-AES128-SHA", False)]:
            with self.subTest(tls12_cipher=cipher):
                context = self.client_context()
                context.maximum_version = ssl.TLSVersion.TLSv1_2
                context.set_ciphers(cipher)
                self.assertEqual(exchange(port, context=context), b"tls:ping" if works else b"")
        self.assertStopsCleanly(daemon)


class BackendsScript:
    """examples/backends.sh of a copy, on the copy's free ports, run as this test's child."""

    def __init__(self, copy):
        ports = []
        for number in HTTP_BACKENDS:
            ports += ["-p", str(copy.ports[number])]
        argv = ["sh", os.path.join(copy.dir, "backends.sh")] + ports + ["-t", str(copy.ports[TLS_BACKEND]), copy.certs]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        deadline = time.monotonic() + 15
        while b"running" not in self.out:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise AssertionError("backends.sh did not start: %r %r" % (self.out, self.proc.stderr.read()))
            if select.select([self.proc.stdout], [], [], 0.2)[0]:
                self.out += os.read(self.proc.stdout.fileno(), 4096)

    def stop(self, sig=signal.SIGINT):
        """Ends it as Ctrl-C does (the script runs as one process: this Popen); returns its status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def answer(kind, port):
    return b"Hello from the %s backend on port %d.\n" % (kind.encode(), port)


class BackendsScriptTest(ScratchTestCase):
    """backends.sh starts the backends the examples dial, and with it every example answers the
    curl commands of its comments, as the README says."""

    def setUp(self):
        super().setUp()
        self.copy = ExampleCopy(self.dir)
        self.copy.make_certs()
        self.copy.remap_ports()

    def start_backends(self):
        backends = BackendsScript(self.copy)
        self.addCleanup(backends.stop)
        return backends

    def test_starts_the_listed_backends_until_interrupted(self):
        backends = self.start_backends()
        ports = self.copy.ports
        for number in HTTP_BACKENDS:
            with self.subTest(http=number):
                self.assertEqual(exchange(ports[number], b"GET / HTTP/1.0\r\n\r\n").split(b"\r\n\r\n")[-1],
                                 answer("HTTP", ports[number]))
        context = ssl.create_default_context(cafile=self.copy.cert("ca.pem"))
        context.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", ports[TLS_BACKEND]), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as conn:
                self.assertEqual(conn.selected_alpn_protocol(), "http/1.1")  # an HTTP/1.1 backend says so
        self.assertEqual(exchange(ports[TLS_BACKEND], b"GET / HTTP/1.0\r\n\r\n", context=context)
                         .split(b"\r\n\r\n")[-1], answer("HTTPS", ports[TLS_BACKEND]))
        self.assertEqual(backends.stop(), 0)

    def test_refuses_to_start_without_certificates(self):
        proc = subprocess.run(["sh", os.path.join(self.copy.dir, "backends.sh"), os.path.join(self.dir, "none")],
                              capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"run make-certs.sh first", proc.stderr)

    def curl_commands(self, name):
        """The curl commands in the comments of an example, as written."""
        with open(self.copy.path(name)) as f:
            return [shlex.split(m.group(1)) for m in re.finditer(r"^\s*//.*?\b(curl .*)$", f.read(), re.M)]

    def test_every_example_answers_its_curl_commands(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        self.start_backends()
        ports = self.copy.ports
        for name in example_names():
            with self.subTest(example=name):
                commands = self.curl_commands(name)
                asked = [int(re.search(r":(\d+)/", c[-1]).group(1)) for c in commands]
                self.assertEqual(asked, [listen for listen, _, _ in EXPECTED[name]["curl"]])
                daemon = Daemon([BIN, "--foreground", "--mono", "--config", self.copy.path(name)])
                try:
                    if not daemon.wait_started():
                        self.fail("%s did not start: %r" % (name, daemon.err))
                    for listen, _ in EXPECTED[name]["tunnels"]:
                        wait_listening(ports[listen])
                    for command, (listen, kind, backend) in zip(commands, EXPECTED[name]["curl"]):
                        # The command as written, on the copy's ports; IPv4 only, since only the
                        # loopback port of 127.0.0.1 was checked to be free, and no proxy.
                        url = re.sub(r":(\d+)/", lambda m: ":%d/" % ports[int(m.group(1))], command[-1])
                        argv = command[:-1] + ["-4", "-sS", "--noproxy", "*", "--max-time", "10", url]
                        proc = subprocess.run(argv, capture_output=True, timeout=30, cwd=self.copy.dir,
                                              stdin=subprocess.DEVNULL)
                        self.assertEqual((proc.returncode, proc.stderr), (0, b""), " ".join(command))
                        self.assertEqual(proc.stdout, answer(kind, ports[backend]), " ".join(command))
                finally:
                    rc, _ = daemon.stop()
                self.assertEqual(rc, 0, daemon.err)


if __name__ == "__main__":
    unittest.main()
