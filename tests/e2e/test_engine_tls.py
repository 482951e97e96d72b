"""TLS tunnels end to end against Python's ssl module and the openssl command: relays, the
connect side's verification and pinning, client-certificate policies, custom settings, TLS
half-close, a TLS stream cut short passed on as cut, handshake failures that never reach the
backend."""
import hashlib
import os
import resource
import socket
import ssl
import struct
import subprocess
import threading
import time
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import (WAIT, Backend, connect, Daemon, echo_handler, echo_once, exchange, kill_quietly, listening,
                      recv_all, shared_certs, TlsPeer, tunnel, wait_until)

CERTS = None


def setUpModule():
    global CERTS
    CERTS = shared_certs()


def tls_listen(**extra):
    side = {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}
    side.update(extra)
    return side


def client_context(cert=None, key=None, **kw):
    ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
    if cert:
        ctx.load_cert_chain(cert, key)
    for name, value in kw.items():
        setattr(ctx, name, value)
    return ctx


def tls_connect(port, ctx=None, server_hostname="localhost"):
    raw = connect(port)
    return (ctx or client_context()).wrap_socket(raw, server_hostname=server_hostname)


def server_context(cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert or CERTS.server_cert, key or CERTS.server_key)
    return ctx


class TlsRelayTest(ScratchTestCase):
    def test_tls_listen_side_relays_random_data_both_ways(self):
        down = os.urandom(3 * 1024 * 1024 + 5)
        received = []

        def swap(conn):
            sender = threading.Thread(target=lambda: (conn.sendall(down), conn.shutdown(socket.SHUT_WR)))
            sender.start()
            received.append(recv_all(conn))
            sender.join(WAIT)

        with Backend(swap) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())]) as daemon:
                up = os.urandom(3 * 1024 * 1024 + 11)
                peer = TlsPeer(port, client_context())
                got = peer.pump(up)
                peer.close()
                self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(down).digest())
                wait_until(lambda: received, what="backend read")
                self.assertEqual(hashlib.sha256(received[0]).digest(), hashlib.sha256(up).digest())
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_incomplete_record_is_awaited_without_starving_the_answer(self):
        # A whole record and the first bytes of the next: the first goes on and comes back
        # while the tunnel waits on the socket for the rest, instead of spinning on the part
        # that OpenSSL holds and never letting the answer's direction run.
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())]):
                peer = TlsPeer(port, client_context())
                records = []
                for text in (b"first record", b"second record"):
                    peer.obj.write(text)
                    records.append(peer.outb.read())
                peer.sock.sendall(records[0] + records[1][:9])
                peer.sock.settimeout(WAIT)
                self.assertEqual(peer._retry(peer.obj.read, 100), b"first record")
                peer.sock.sendall(records[1][9:])
                self.assertEqual(peer._retry(peer.obj.read, 100), b"second record")
                peer.close()

    def test_tls_on_both_sides(self):
        with Backend(echo_handler, ssl_context=server_context()) as backend:
            port = free_port()
            t = tunnel(port, backend.port, listen=tls_listen(),
                       connect={"tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert],
                                "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]})
            with Daemon(self.dir, [t]) as daemon:
                payload = os.urandom(2 * 1024 * 1024)
                peer = TlsPeer(port, client_context())
                got = peer.pump(payload)
                peer.close()
                self.assertEqual(got, payload)
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_client_half_close_over_tls_still_gets_the_answer(self):
        answer = os.urandom(500000)

        def answer_after_end(conn):
            request = recv_all(conn)
            time.sleep(0.1)
            conn.sendall(answer + hashlib.sha256(request).digest())
            conn.shutdown(socket.SHUT_WR)

        with Backend(answer_after_end) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())]):
                peer = TlsPeer(port, client_context())
                peer.write(b"GET / HTTP/1.0\r\n\r\n")
                peer.close_sending()
                got = peer.read_to_end()
                peer.close()
                self.assertEqual(got, answer + hashlib.sha256(b"GET / HTTP/1.0\r\n\r\n").digest())

    def test_backend_half_close_while_the_tls_client_still_sends(self):
        received = []

        def greet_then_listen(conn):
            conn.sendall(b"hello\n")
            conn.shutdown(socket.SHUT_WR)
            received.append(recv_all(conn))

        upload = os.urandom(1024 * 1024)
        with Backend(greet_then_listen) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())]):
                peer = TlsPeer(port, client_context())
                self.assertEqual(peer.read_to_end(), b"hello\n")  # close_notify came after the greeting
                peer.write(upload)
                peer.close_sending()
                wait_until(lambda: received, what="backend read")
                peer.close()
                self.assertEqual(received[0], upload)

    def test_failed_handshakes_never_reach_the_backend(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())]) as daemon:
                with connect(port) as conn:  # not TLS at all
                    conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    self.assertEqual(recv_all(conn), b"")
                with self.assertRaises(ssl.SSLError):  # a client that does not trust the server
                    tls_connect(port, ssl.create_default_context(cafile=CERTS.other_ca_cert))
                with tls_connect(port) as conn:
                    conn.sendall(b"x")
                    self.assertEqual(conn.recv(1), b"x")
                wait_until(lambda: backend.accepted == 1, what="one backend connection")
                time.sleep(0.1)
                self.assertEqual(backend.accepted, 1)
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_inline_texts_in_a_handoff_file_are_used_and_the_file_removed(self):
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        with Backend(echo_handler) as backend:
            port = free_port()
            path = os.path.join(tmp, "quillmoor-abc123")
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())], config_path=path,
                        env={"TMPDIR": tmp}):
                self.assertFalse(os.path.exists(path))
                with tls_connect(port) as conn:
                    conn.sendall(b"inline")
                    self.assertEqual(conn.recv(6), b"inline")


class CuttingProxy:
    """A TCP proxy between the tunnel and its backend for one connection. It forwards both ways;
    with `cut` ("fin" or "reset") it passes only the first `limit` bytes from the backend and
    then ends its stream towards the tunnel with a bare TCP FIN or a reset, and drops the rest,
    the backend's close_notify among it."""

    def __init__(self, backend_port, cut=None, limit=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(WAIT)
        self.port = self.sock.getsockname()[1]
        self.backend_port, self.cut, self.limit = backend_port, cut, limit
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            tunnel_side, _ = self.sock.accept()
        except OSError:
            return
        backend_side = socket.create_connection(("127.0.0.1", self.backend_port), timeout=WAIT)
        tunnel_side.settimeout(WAIT)
        self.conns += [tunnel_side, backend_side]
        threading.Thread(target=self._up, args=(tunnel_side, backend_side), daemon=True).start()
        self._down(backend_side, tunnel_side)

    def _up(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
        except OSError:
            pass

    def _down(self, src, dst):
        passed = 0
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    if self.cut is None:
                        dst.shutdown(socket.SHUT_WR)
                    return
                if self.cut is None or passed < self.limit:
                    part = data if self.cut is None else data[:self.limit - passed]
                    dst.sendall(part)
                    passed += len(part)
                    if self.cut is not None and passed == self.limit:
                        if self.cut == "reset":
                            dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                            # Wakes the other thread's read, which holds the socket until it
                            # returns, so that the close resets at once.
                            dst.shutdown(socket.SHUT_RD)
                            dst.close()
                        else:
                            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


def read_until_end(conn):
    """(bytes read, how the stream ended): "close_notify" for a clean end of a TLS stream (or the
    end of a plain one), else the name of the error the read raised."""
    chunks = []
    deadline = time.monotonic() + WAIT * 3
    while time.monotonic() < deadline:
        try:
            data = conn.recv(65536)
        except (OSError, ssl.SSLError) as e:
            return b"".join(chunks), type(e).__name__
        if not data:
            return b"".join(chunks), "close_notify"
        chunks.append(data)
    raise TimeoutError("no end of stream")


class TruncationTest(ScratchTestCase):
    def test_a_cut_tls_stream_reaches_a_tls_client_as_a_cut_one(self):
        payload = os.urandom(1024 * 1024)
        cut_at = 311296  # bytes of the backend's TLS stream that reach the tunnel
        # (name, client TLS, backend TLS, what the proxy does, how the client's stream must end)
        cases = [
            ("the backend's close_notify", True, True, None, "close_notify"),
            ("a FIN from the middle of the TLS backend's stream", True, True, "fin", "SSLEOFError"),
            ("a reset from the middle of the TLS backend's stream", True, True, "reset", "SSLEOFError"),
            ("a plain backend's end of stream", True, False, None, "close_notify"),
            ("a FIN from the TLS backend to a plain client", False, True, "fin", "close_notify"),
        ]

        def serve(conn):
            self.assertEqual(conn.recv(100), b"go")
            conn.sendall(payload)
            if isinstance(conn, ssl.SSLSocket):
                conn.unwrap()
            else:
                conn.shutdown(socket.SHUT_WR)

        for name, front, back, cut, end in cases:
            with self.subTest(name), Backend(serve, ssl_context=server_context() if back else None) as backend:
                proxy = CuttingProxy(backend.port, cut, cut_at)
                self.addCleanup(proxy.close)
                port = free_port()
                connect_side = {"tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert],
                                "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]} if back else None
                t = tunnel(port, proxy.port, listen=tls_listen() if front else None, connect=connect_side)
                with Daemon(self.dir, [t]):
                    conn = connect(port)
                    if front:
                        ctx = client_context()
                        conn = ctx.wrap_socket(conn, server_hostname="localhost", suppress_ragged_eofs=False)
                    with conn:
                        conn.sendall(b"go")
                        got, how = read_until_end(conn)
                    self.assertEqual(how, end)
                    if cut is None:
                        self.assertEqual(got, payload)
                    else:
                        self.assertLess(len(got), cut_at)
                        self.assertEqual(got, payload[:len(got)])


class AcceptBackOffTest(ScratchTestCase):
    def test_accept_failures_back_off(self):
        # One worker and a small descriptor table. Clients that never start their handshake hold
        # a descriptor each and no backend is dialled for them, so accept soon fails for good
        # with EMFILE. Each failure is reported, but the pauses between attempts double, so the
        # reports stay few.
        def limits():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())], preexec_fn=limits) as daemon:
                held = [connect(port) for _ in range(40)]
                daemon.wait_stderr(b"Failed to build connect from client")
                time.sleep(1.5)
                failures = daemon.stderr().count(b"WARNING: Failed to build connect from client: ")
                self.assertIn(b"accept tcp 127.0.0.1:%d: Too many open files." % port, daemon.stderr())
                self.assertGreaterEqual(failures, 3)
                self.assertLessEqual(failures, 20)
                for conn in held:
                    conn.close()
                # Once descriptors are free again the tunnel serves within the longest pause.
                with tls_connect(port) as conn:
                    conn.sendall(b"recovered")
                    self.assertEqual(conn.recv(9), b"recovered")
                self.assertEqual(backend.accepted, 1)


# The connect side's verification: (name, connect settings, accepted, error text in the warning).
def connect_cases():
    ca = {"ca": [CERTS.ca_cert], "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]}
    other = {"ca": [CERTS.other_ca_cert], "ca_pem": [CERTS.ca_item(CERTS.other_ca_cert)]}
    pinned = {"ca": [CERTS.ca_cert, CERTS.server_cert],
              "ca_pem": [CERTS.ca_item(CERTS.ca_cert), CERTS.ca_item(CERTS.server_cert)]}
    wrong_pin = {"ca": [CERTS.ca_cert, CERTS.other_server_cert],
                 "ca_pem": [CERTS.ca_item(CERTS.ca_cert), CERTS.ca_item(CERTS.other_server_cert)]}
    return [
        ("name and CA", dict(ca, **{"server-name": "localhost"}), True, None),
        ("IP address as the name", dict(ca), True, None),
        ("wrong name", dict(ca, **{"server-name": "elsewhere.example"}), False,
         "tls: certificate verify failed: hostname mismatch"),
        ("unrelated CA", dict(other, **{"server-name": "localhost"}), False,
         "tls: certificate verify failed: unable to get local issuer certificate"),
        ("skip with unrelated CA", dict(other, **{"server-verify": "skip", "server-name": "elsewhere"}), True,
         None),
        ("pinned", dict(pinned, **{"server-verify": "cert", "server-name": "localhost"}), True, None),
        ("pinned to another certificate", dict(wrong_pin, **{"server-verify": "cert", "server-name": "localhost"}),
         False, "Failed to verify server certificate"),
        ("pinned to the CA alone", dict(ca, **{"server-verify": "cert", "server-name": "localhost"}), False,
         "Failed to verify server certificate"),
    ]


class ConnectSideTest(ScratchTestCase):
    def test_verification_accepts_and_refuses(self):
        cases = connect_cases()
        with Backend(echo_handler, ssl_context=server_context()) as backend:
            ports = [free_port() for _ in cases]
            tunnels = [tunnel(p, backend.port, connect=dict(c[1], tls=True)) for p, c in zip(ports, cases)]
            with Daemon(self.dir, tunnels) as daemon:
                for port, (name, _, accepted, error) in zip(ports, cases):
                    with self.subTest(name):
                        before = daemon.stderr().count(b"Failed to dial")
                        with connect(port) as conn:
                            # A refused dial closes the client; nothing was sent that could be lost.
                            got = exchange(conn, b"through") if accepted else recv_all(conn)
                        self.assertEqual(got, b"through" if accepted else b"")
                        if not accepted:
                            daemon.wait_stderr(b"Failed to dial", before + 1)
                            label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
                            self.assertIn(("WARNING: Failed to dial to backend server: %s.\n"
                                           "         Error: %s.\n" % (label, error)).encode(), daemon.stderr())

    def test_timeout_covers_the_tls_handshake(self):
        def silent(conn):
            time.sleep(3)

        with Backend(silent) as backend:
            port = free_port()
            t = tunnel(port, backend.port, connect={"tls": True, "timeout": 1, "server-verify": "skip"})
            with Daemon(self.dir, [t]) as daemon:
                started = time.monotonic()
                with connect(port) as conn:
                    self.assertEqual(recv_all(conn), b"")
                self.assertLess(time.monotonic() - started, 2.5)
                daemon.wait_stderr(b"Failed to dial")
                self.assertIn(b"Error: dial tcp 127.0.0.1:%d: Connection timed out." % backend.port,
                              daemon.stderr())

    def test_undecodable_client_pair_is_reported_for_every_connection(self):
        bad = {"cert": "bad.pem", "key": "bad.key", "cert_pem": "not a certificate", "key_pem": "nor a key"}
        good = CERTS.pair(CERTS.client_cert, CERTS.client_key)
        with Backend(echo_handler, ssl_context=server_context()) as backend:
            port = free_port()
            t = tunnel(port, backend.port, connect={"tls": True, "server-verify": "skip", "certs": [bad, good]})
            with Daemon(self.dir, [t]) as daemon:
                for _ in range(2):
                    with connect(port) as conn:
                        self.assertEqual(exchange(conn, b"x"), b"x")
                label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
                self.assertEqual(daemon.stderr().count(
                    b"WARNING: Failed to load client certificate and private key: %s - 0.\n" % label.encode()), 2)


# Client-certificate policies: expected acceptance for (no certificate, right CA, wrong CA).
POLICIES = [
    ("no", "", (True, True, True)),
    ("request", "", (True, True, True)),
    ("any", "", (False, True, True)),
    ("optional", "", (True, True, False)),
    ("required", "", (False, True, False)),
    ("bogus", "", (True, True, True)),
    ("no", "cert", (True, True, True)),
    ("request", "cert", (False, True, False)),
    ("any", "cert", (False, True, False)),
    ("optional", "cert", (False, True, False)),
    ("required", "cert", (False, True, False)),
    ("bogus", "cert", (True, True, True)),
]


class ClientAuthTest(ScratchTestCase):
    def attempt(self, port, cert, key):
        """True when bytes go through; a refusal may show in the handshake or at the first read
        (TLS 1.3 completes the client's handshake before the server has judged its certificate)."""
        try:
            with tls_connect(port, client_context(cert, key)) as conn:
                conn.sendall(b"ping")
                return conn.recv(4) == b"ping"
        except (ssl.SSLError, ConnectionError):
            return False

    def test_policies_table(self):
        clients = [(None, None), (CERTS.client_cert, CERTS.client_key),
                   (CERTS.wrong_client_cert, CERTS.wrong_client_key)]
        # Pins and client CA pool: the CA and the right client's own certificate.
        ca = {"ca": [CERTS.ca_cert, CERTS.client_cert],
              "ca_pem": [CERTS.ca_item(CERTS.ca_cert), CERTS.ca_item(CERTS.client_cert)]}
        backends = [Backend(echo_handler) for _ in POLICIES]
        try:
            ports = [free_port() for _ in POLICIES]
            tunnels = [tunnel(p, b.port, listen=tls_listen(**dict(ca, **{"client-auth": auth, "client-verify": pin})))
                       for p, b, (auth, pin, _) in zip(ports, backends, POLICIES)]
            with Daemon(self.dir, tunnels) as daemon:
                for port, backend, (auth, pin, expected) in zip(ports, backends, POLICIES):
                    for (cert, key), want in zip(clients, expected):
                        with self.subTest(auth=auth, pin=pin, cert=cert):
                            before = backend.accepted
                            self.assertEqual(self.attempt(port, cert, key), want)
                            if not want:
                                time.sleep(0.05)
                                self.assertEqual(backend.accepted, before)  # the backend never heard of it
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")
        finally:
            for b in backends:
                b.close()


class CustomSettingsTest(ScratchTestCase):
    def test_listen_side_settings_seen_by_python_and_s_client(self):
        with Backend(echo_handler) as backend:
            ports = [free_port() for _ in range(2)]
            tunnels = [
                tunnel(ports[0], backend.port, listen=tls_listen(custom="maxversion: tls1.2; nextprotos: h2, http/1.1")),
                tunnel(ports[1], backend.port, listen=tls_listen(
                    custom="MaxVersion: TLS1.2; ciphersuites: ECDHE_ECDSA-AES_256_GCM_SHA384")),
            ]
            with Daemon(self.dir, tunnels):
                ctx = client_context()
                ctx.set_alpn_protocols(["http/1.1", "h2"])
                with tls_connect(ports[0], ctx) as conn:
                    self.assertEqual(conn.version(), "TLSv1.2")
                    self.assertEqual(conn.selected_alpn_protocol(), "h2")  # the server's preference
                with tls_connect(ports[1]) as conn:
                    self.assertEqual(conn.cipher()[0], "ECDHE-ECDSA-AES256-GCM-SHA384")
                out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % ports[0], "-CAfile",
                                      CERTS.ca_cert, "-alpn", "http/1.1", "-servername", "localhost",
                                      "-verify_return_error"],
                                     input=b"", capture_output=True, timeout=WAIT).stdout.decode()
                self.assertIn("Protocol  : TLSv1.2", out)
                self.assertIn("ALPN protocol: http/1.1", out)
                self.assertIn("Verify return code: 0 (ok)", out)

    def test_connect_side_settings_seen_by_s_server(self):
        port, backend_port = free_port(), free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % backend_port, "-cert",
                                   CERTS.server_cert, "-key", CERTS.server_key, "-www", "-alpn", "h2,http/1.1"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: listening(backend_port), what="s_server")
            t = tunnel(port, backend_port, connect={
                "tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert],
                "ca_pem": [CERTS.ca_item(CERTS.ca_cert)],
                "custom": "maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_gcm_sha256; curvepreferences: P384, P256"})
            with Daemon(self.dir, [t]):
                with connect(port) as conn:
                    page = exchange(conn, b"GET / HTTP/1.0\r\n\r\n").decode(errors="replace")
                self.assertIn("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", page)
                self.assertIn("Supported groups: secp384r1:secp256r1\n", page)
        finally:
            kill_quietly(server)

    def test_resumption_by_ticket_only(self):
        # Tickets resume a session under both versions; with tickets off nothing resumes, so
        # the server keeps no session cache either (a TLS 1.2 client offers the session ID).
        # Several resumptions, so that workers other than the one that issued the ticket take
        # some: every worker must know the tunnel's ticket keys.
        with Backend(echo_handler) as backend:
            cases = [(version, off) for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)
                     for off in (False, True)]
            ports = [free_port() for _ in cases]
            tunnels = [tunnel(port, backend.port, listen=tls_listen(custom="sessionticketsdisabled: true" if off else ""))
                       for port, (_, off) in zip(ports, cases)]
            with Daemon(self.dir, tunnels):
                for port, (version, off) in zip(ports, cases):
                    with self.subTest(version=version.name, tickets_off=off):
                        ctx = client_context(maximum_version=version, minimum_version=version)
                        with tls_connect(port, ctx) as first:
                            self.assertEqual(echo_once(first, b"one"), b"one")  # the ticket has arrived
                            session = first.session
                        for _ in range(6):
                            second = ctx.wrap_socket(connect(port), server_hostname="localhost", session=session)
                            with second:
                                self.assertEqual(echo_once(second, b"two"), b"two")
                                self.assertEqual(second.session_reused, not off)

    def test_invalid_settings_stop_the_program(self):
        for side, key, label in (("connect", "connect", "connect"), ("listen", "listen", "listen")):
            with self.subTest(side=side):
                port = free_port()
                extra = {"connect": {"tls": True, "custom": "maxversion: tls9"}} if side == "connect" else \
                    {"listen": tls_listen(custom="maxversion: tls9")}
                t = tunnel(port, 9, **extra)
                with Daemon(self.dir, [t], wait_ports=[]) as daemon:
                    self.assertEqual(daemon.wait(), 2)
                    self.assertIn(("ABORTED: Tunnel <127.0.0.1:%d -> 127.0.0.1:9> %s settings is invalid.\n"
                                   "         Error: Invalid custom setting: \"maxVersion: tls9\".\n"
                                   % (port, label)).encode(), daemon.stderr())


if __name__ == "__main__":
    unittest.main()
