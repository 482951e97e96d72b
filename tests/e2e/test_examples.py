"""The example configurations: each one reads back with --showcfg and runs as it stands."""
import glob
import os
import re
import shutil
import socket
import ssl
import subprocess
import unittest

from qmservice import Backend, Daemon, exchange, not_built, tls_server_context, wait_listening
from qmtest import BIN, ScratchTestCase, free_port, run

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")
BANNER = b"\nQuillmoor (version 1.1, build 6137)\n\n"

LISTEN_SETTINGS = ("minversion:tls1.2;maxversion:tls1.3;ciphersuites:ecdhe_ecdsa-aes_128_gcm_sha256,"
                   "ecdhe_ecdsa-aes_256_gcm_sha384,ecdhe_ecdsa-chacha20_poly1305_sha256;"
                   "curvepreferences:x25519,p256,p384;nextprotos:h2,http/1.1;sessionticketsdisabled:true")

# Per example: the (listen port, connect port) of every tunnel in order, and the settings
# strings (blanks removed) that the continued lines must join into.
EXPECTED = {
    "tls-termination.json": {"tunnels": [(8443, 8080)], "custom": []},
    "tls-origination.json": {"tunnels": [(8081, 9443)], "custom": []},
    "mutual-tls.json": {"tunnels": [(8444, 8080), (8082, 8444)], "custom": []},
    "split-tunnels.json": {"tunnels": [(8445, 8080), (8446, 8090)], "custom": []},
    "tls-settings.json": {"tunnels": [(8447, 9443)],
                          "custom": [LISTEN_SETTINGS, "maxversion:tls1.3;dynamicrecordsizingdisabled:true"]},
}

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

    def test_tls_settings_take_effect(self):
        self.backend(9443, "tls", tls_cert="backend")
        daemon = self.start("tls-settings.json")
        port = self.port(8447)

        context = self.client_context()
        context.set_alpn_protocols(["h2"])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as conn:
                self.assertEqual(conn.selected_alpn_protocol(), "h2")
        self.assertEqual(exchange(port, context=self.client_context()), b"tls:ping")

        for cipher, works in [("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-AES128-SHA", False)]:
            with self.subTest(tls12_cipher=cipher):
                context = self.client_context()
                context.maximum_version = ssl.TLSVersion.TLSv1_2
                context.set_ciphers(cipher)
                self.assertEqual(exchange(port, context=context), b"tls:ping" if works else b"")
        self.assertStopsCleanly(daemon)


if __name__ == "__main__":
    unittest.main()
