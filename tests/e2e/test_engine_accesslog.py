"""The access log end to end: one line per connection on standard error, in either form, for
every way a connection ends (relayed and closed, cut short, a failed or late handshake, an idle
connection, a refused client, a backend that refuses, a stop with the connection open), with its
fields in order and its byte counts exact; a failed write blamed on the side written to; lines of
several workers that never mix; a reload that switches the log on and off; no line at all without
the key."""
import calendar
import json
import os
import re
import signal
import socket
import ssl
import struct
import threading
import time
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import (WAIT, Backend, Daemon, TlsPeer, connect, echo_handler, ipv6_loopback, receive, shared_certs,
                      tunnel, wait_until)

CERTS = None

KEYS = ["time", "tunnel", "client", "backend", "end", "sent", "received", "duration_ms", "tls", "cipher", "sni",
        "alpn", "client_cert", "error"]
NUMBERS = ("sent", "received", "duration_ms")

QUOTED = r'"((?:[^"\\]|\\.)*)"'
TEXT_LINE = re.compile(
    r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (<\S+ -> \S+>) (\S+) -> (\S*) end=([a-z-]+) sent=(\d+) "
    r"received=(\d+) duration_ms=(\d+) tls=(\S*) cipher=(\S*) sni=(\S*) alpn=(\S*) client_cert=%s error=%s" %
    (QUOTED, QUOTED))
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

# Bytes a client sends and the answer the backend gives once it has them all.
REQUEST = 3000
ANSWER = 5001

# What a side that streams sends at each step, until the tunnel cuts it off.
CHUNK = b"s" * 65536
# How much of a client's upload a backend reads before it resets: the upload is under way.
UPLOAD_SEEN = 256 * 1024


def setUpModule():
    global CERTS
    CERTS = shared_certs()


def unescape(text):
    return re.sub(r"\\(.)", r"\1", text)


def parse_text(line):
    """The fields of a text line, or None when the whole line is not one."""
    m = TEXT_LINE.fullmatch(line)
    if not m:
        return None
    fields = dict(zip(KEYS, m.groups()))
    for key in NUMBERS:
        fields[key] = int(fields[key])
    for key in ("client_cert", "error"):
        fields[key] = unescape(fields[key])
    return fields


def parse_json(line):
    """The fields of a JSON line, which must hold exactly the keys in order, or None."""
    try:
        pairs = json.loads(line, object_pairs_hook=lambda pairs: pairs)
    except ValueError:
        return None
    if [k for k, _ in pairs] != KEYS:
        return None
    fields = dict(pairs)
    if not all(type(fields[k]) is int for k in NUMBERS) or \
            not all(isinstance(fields[k], str) for k in KEYS if k not in NUMBERS):
        return None
    return fields


PARSERS = {"text": parse_text, "json": parse_json}


def status_line(line):
    """A line of the reporter's (its labels, and the error line under a warning)."""
    return line.startswith(("SUCCESS: ", "WARNING: ", "ABORTED: ", "         Error: "))


def log_lines(daemon):
    """The daemon's standard error without the reporter's lines."""
    return [l for l in daemon.stderr().decode("utf-8", "replace").splitlines() if not status_line(l)]


def answer_handler(conn):
    """Takes the request, answers it, and closes once the client has ended its stream."""
    got = b""
    while len(got) < REQUEST:
        data = conn.recv(REQUEST - len(got))
        if not data:
            return
        got += data
    conn.sendall(b"a" * ANSWER)
    while conn.recv(65536):
        pass


def exchange_open(conn):
    """The request sent and the answer read; the connection stays open."""
    conn.sendall(b"r" * REQUEST)
    return len(receive(conn, limit=ANSWER))


def closed_by_peer(conn):
    """Reads until the peer ends the connection (or WAIT has passed); what came."""
    conn.settimeout(WAIT)
    try:
        return receive(conn, timeout=WAIT)
    except (OSError, TimeoutError):
        return b""


def tls_listen(**extra):
    side = {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}
    side.update(extra)
    return side


def verified_listen(**extra):
    return tls_listen(**dict({"client-auth": "optional", "ca": [CERTS.ca_cert], "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]},
                             **extra))


def client_context(with_cert=True):
    ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
    if with_cert:
        ctx.load_cert_chain(CERTS.client_cert, CERTS.client_key)
    return ctx


def tls11_context():
    """A client that offers TLS 1.1 alone, or None when this Python's OpenSSL cannot send one."""
    try:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        obj = ctx.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO())
        obj.do_handshake()
    except ssl.SSLWantReadError:
        return ctx
    except (ssl.SSLError, ValueError):
        return None
    return None


class Outcomes:
    """What each row does as a client and what its line must say. Each returns the fields it
    checks, given the client's own address once it has connected."""

    def __init__(self, ports, backends):
        self.ports, self.backends = ports, backends

    def _local(self, conn):
        host, port = conn.getsockname()[:2]
        return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)

    def backend(self, name):
        return "127.0.0.1:%d" % self.backends[name]

    def closed_tls(self):
        with client_context().wrap_socket(connect(self.ports["tls"]), server_hostname="localhost") as conn:
            client = self._local(conn)
            assert exchange_open(conn) == ANSWER
            conn.unwrap()  # close_notify, answered once the backend has closed
        return dict(tunnel="tls", client=client, backend=self.backend("tls"), end="closed", sent=REQUEST,
                    received=ANSWER, tls="TLSv1.3", sni="localhost", alpn="", client_cert="CN=client", error="")

    def closed_plain(self):
        with connect(self.ports["plain"]) as conn:
            client = self._local(conn)
            assert exchange_open(conn) == ANSWER
            conn.shutdown(socket.SHUT_WR)
            assert closed_by_peer(conn) == b""
        return dict(tunnel="plain", client=client, backend=self.backend("plain"), end="closed", sent=REQUEST,
                    received=ANSWER, tls="", cipher="", sni="", alpn="", client_cert="", error="")

    def cut_by_client(self):
        with client_context(with_cert=False).wrap_socket(connect(self.ports["tls"]), server_hostname="localhost") as conn:
            client = self._local(conn)
            assert exchange_open(conn) == ANSWER
            conn.shutdown(socket.SHUT_RDWR)  # the TCP stream ends, without close_notify
        return dict(tunnel="tls", client=client, end="client-error", sent=REQUEST, received=ANSWER, tls="TLSv1.3",
                    client_cert="", error="read: unexpected eof while reading")

    def plain_http_to_tls(self):
        with connect(self.ports["tls"]) as conn:
            client = self._local(conn)
            conn.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            closed_by_peer(conn)
        return dict(tunnel="tls", client=client, backend="", end="handshake-failed", sent=0, received=0, tls="",
                    cipher="", error="http request")

    def tls11_client(self):
        ctx = tls11_context()
        with connect(self.ports["tls"]) as raw:
            client = self._local(raw)
            try:
                ctx.wrap_socket(raw, server_hostname="localhost").close()
            except (ssl.SSLError, OSError):
                pass
        return dict(tunnel="tls", client=client, backend="", end="handshake-failed", tls="",
                    error="unsupported protocol")

    def handshake_timeout(self):
        with connect(self.ports["slow"]) as conn:
            client = self._local(conn)
            closed_by_peer(conn)
        return dict(tunnel="slow", client=client, backend="", end="handshake-timeout", sent=0, received=0, tls="",
                    error="")

    def idle_timeout(self):
        with connect(self.ports["idle"]) as conn:
            client = self._local(conn)
            conn.sendall(b"0123456789")
            assert receive(conn, limit=10) == b"0123456789"
            closed_by_peer(conn)
        return dict(tunnel="idle", client=client, backend=self.backend("idle"), end="idle-timeout", sent=10,
                    received=10, error="")

    def _refused(self, with_cert):
        with connect(self.ports["deny"]) as raw:
            client = self._local(raw)
            try:
                with client_context(with_cert).wrap_socket(raw, server_hostname="localhost") as conn:
                    conn.recv(1)  # under TLS 1.3 the refusal comes after the client's handshake
            except (ssl.SSLError, OSError):
                pass
        return client

    def denied(self):
        return dict(tunnel="deny", client=self._refused(True), backend="", end="denied", sent=0, received=0,
                    tls="TLSv1.3", client_cert="CN=client",
                    error="certificate verify failed: certificate rejected")

    def denied_without_certificate(self):
        return dict(tunnel="deny", client=self._refused(False), backend="", end="denied", sent=0, received=0,
                    tls="TLSv1.3", client_cert="", error="peer did not return a certificate")

    def dial_failed(self):
        with connect(self.ports["dial"]) as conn:
            client = self._local(conn)
            closed_by_peer(conn)
        return dict(tunnel="dial", client=client, backend=self.backend("dial"), end="dial-failed", sent=0,
                    received=0, error="dial tcp %s: Connection refused" % self.backend("dial"))

    def ipv6_client(self):
        with connect(self.ports["v6"], host="::1") as conn:
            client = self._local(conn)
            assert exchange_open(conn) == ANSWER
            conn.shutdown(socket.SHUT_WR)
            closed_by_peer(conn)
        assert client.startswith("[::1]:")
        return dict(tunnel="v6", client=client, backend=self.backend("v6"), end="closed", sent=REQUEST,
                    received=ANSWER, error="")


def reset(sock):
    """Ends sock with a reset instead of an end of stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def send_until_cut(send):
    """send(CHUNK) again and again until it fails, for WAIT * 3 at most."""
    deadline = time.monotonic() + WAIT * 3
    while time.monotonic() < deadline:
        try:
            send(CHUNK)
        except OSError:
            return


def reset_during_upload(conn):
    """Ends its own sending at once, then resets while the client's upload comes in."""
    conn.shutdown(socket.SHUT_WR)
    got = 0
    while got < UPLOAD_SEEN:
        data = conn.recv(65536)
        if not data:
            raise AssertionError("the upload ended before the reset")
        got += len(data)
    reset(conn)


class StreamAfterEnd:
    """A backend that reads to the client's end, then sends until the tunnel cuts it off;
    `sending` is set once its first chunk is on its way."""

    def __init__(self):
        self.sending = threading.Event()

    def __call__(self, conn):
        while conn.recv(65536):
            pass

        def send(data):
            conn.sendall(data)
            self.sending.set()

        send_until_cut(send)


class PlainPeer:
    """A plain client with the calls of TlsPeer."""

    def __init__(self, port):
        self.sock = connect(port)

    def read_to_end(self):
        return receive(self.sock)

    def write(self, data):
        self.sock.sendall(data)

    def close_sending(self):
        self.sock.shutdown(socket.SHUT_WR)


def record_of(daemon, client):
    """The JSON line of the connection from client ("host:port"), or None before it comes."""
    return next((fields for fields in map(parse_json, log_lines(daemon)) if fields and fields["client"] == client),
                None)


ROWS = [
    ("relayed over TLS and closed", "closed_tls", None),
    ("relayed in plain and closed", "closed_plain", None),
    ("a TLS stream the client cut short", "cut_by_client", None),
    ("plain HTTP to a TLS port", "plain_http_to_tls", None),
    ("a TLS 1.1 client", "tls11_client",
     lambda: None if tls11_context() else "this Python's OpenSSL cannot offer TLS 1.1"),
    ("a handshake that never comes", "handshake_timeout", None),
    ("nothing moves for the idle time-out", "idle_timeout", None),
    ("a client the identity rules refuse", "denied", None),
    ("a client without a certificate on a side with identity rules", "denied_without_certificate", None),
    ("a backend that refuses", "dial_failed", None),
    ("an IPv6 client", "ipv6_client", lambda: None if ipv6_loopback() else "no IPv6 loopback"),
]


class AccessLogTest(ScratchTestCase):
    def start(self, form, workers=1):
        """A daemon with one tunnel per kind of outcome, logging in `form`."""
        self.backend_servers = {name: Backend(handler) for name, handler in
                                (("tls", answer_handler), ("plain", answer_handler), ("slow", echo_handler),
                                 ("idle", echo_handler), ("deny", echo_handler), ("v6", answer_handler))}
        for b in self.backend_servers.values():
            self.addCleanup(b.close)
        backends = {name: b.port for name, b in self.backend_servers.items()}
        backends["dial"] = free_port()  # nobody listens there
        ports = {name: free_port() for name in backends}
        listens = {"tls": verified_listen(), "plain": {}, "slow": tls_listen(**{"handshake-timeout": 1}),
                   "idle": {"idle-timeout": 1},
                   "deny": verified_listen(**{"client-auth": "required", "allow": {"cn": ["nobody"]}}),
                   "dial": {}, "v6": {"address": "::1"} if ipv6_loopback() else None}
        tunnels = [tunnel(ports[name], backends[name], listen=listens[name]) for name in ports
                   if listens[name] is not None]
        labels = {name: "<%s:%d -> 127.0.0.1:%d>" % ("::1" if name == "v6" else "127.0.0.1", ports[name],
                                                       backends[name]) for name in ports}
        daemon = Daemon(self.dir, tunnels, extra={"access-log": form, "workers": workers})
        self.addCleanup(daemon.__exit__)
        return daemon, Outcomes(ports, backends), labels

    def check_line(self, fields, want, labels, started, ended):
        for key, value in want.items():
            if key == "tunnel":
                value = labels[value]
            self.assertEqual(fields[key], value, key)
        self.assertRegex(fields["time"], TIME)
        stamp = calendar.timegm(time.strptime(fields["time"][:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertGreaterEqual(stamp, int(started) - 1)  # the accept time, to the second
        self.assertLessEqual(stamp, ended + 1)
        self.assertLessEqual(fields["duration_ms"], (ended - started) * 1000 + 1000)
        if fields["tls"]:
            self.assertRegex(fields["cipher"], r"^TLS_\w+$")

    def run_outcomes(self, form):
        daemon, outcomes, labels = self.start(form)
        parse = PARSERS[form]
        seen = 0
        for name, method, unavailable in ROWS:
            with self.subTest(form=form, outcome=name):
                reason = unavailable() if unavailable else None
                if reason:
                    self.skipTest(reason)
                started = time.time()
                want = getattr(outcomes, method)()
                seen += 1
                wait_until(lambda: len(log_lines(daemon)) >= seen, what="the line of " + name)
                line = log_lines(daemon)[seen - 1]
                fields = parse(line)
                self.assertIsNotNone(fields, line)
                self.check_line(fields, want, labels, started, time.time())
                if method == "idle_timeout":
                    self.assertGreaterEqual(fields["duration_ms"], 900)
        # A stop with a connection open: its line says so, with what had moved until then.
        with self.subTest(form=form, outcome="a stop with the connection open"):
            conn = connect(outcomes.ports["plain"])
            self.addCleanup(conn.close)
            client = outcomes._local(conn)
            self.assertEqual(exchange_open(conn), ANSWER)
            self.assertEqual(daemon.stop(signal.SIGTERM), 0)
            lines = log_lines(daemon)
            self.assertEqual(len(lines), seen + 1, lines)
            fields = parse(lines[-1])
            self.assertIsNotNone(fields, lines[-1])
            self.assertEqual((fields["client"], fields["end"], fields["sent"], fields["received"], fields["error"]),
                             (client, "stopped", REQUEST, ANSWER, ""))
        # Beside the lines, the reporter says what it said before: the start, and the dial.
        status = [l for l in daemon.stderr().decode().splitlines() if status_line(l)]
        self.assertEqual(status, ["SUCCESS: Start successfully.",
                                  "WARNING: Failed to dial to backend server: %s." % labels["dial"],
                                  "         Error: dial tcp %s: Connection refused." % outcomes.backend("dial")])

    def test_every_outcome_as_text(self):
        self.run_outcomes("text")

    def test_every_outcome_as_json(self):
        self.run_outcomes("json")

    def test_a_failed_write_is_the_fault_of_the_side_written_to(self):
        # The side that resets has ended its own sending cleanly first, and the tunnel has passed
        # that end on: only the write towards it is left to fail, and nothing reads its reset.
        streaming = StreamAfterEnd()
        backends = {"backend": Backend(reset_during_upload), "client": Backend(streaming)}
        for b in backends.values():
            self.addCleanup(b.close)
        sides = {"plain": ({}, PlainPeer),
                 "tls": (tls_listen(), lambda port: TlsPeer(port, client_context(with_cert=False)))}
        ports = {(listen, resetting): free_port() for listen in sides for resetting in backends}
        daemon = Daemon(self.dir, [tunnel(port, backends[resetting].port, listen=sides[listen][0])
                                   for (listen, resetting), port in ports.items()], extra={"access-log": "json"})
        self.addCleanup(daemon.__exit__)
        for (listen, resetting), port in ports.items():
            with self.subTest(listen=listen, reset_by=resetting):
                peer = sides[listen][1](port)
                self.addCleanup(peer.sock.close)
                client = "%s:%d" % peer.sock.getsockname()[:2]
                if resetting == "backend":
                    self.assertEqual(peer.read_to_end(), b"")  # the backend's end, passed on
                    send_until_cut(peer.write)
                else:
                    streaming.sending.clear()
                    peer.close_sending()
                    self.assertTrue(streaming.sending.wait(WAIT), "the backend never got the end and sent")
                    reset(peer.sock)
                wait_until(lambda: record_of(daemon, client), what="the line of " + client)
                fields = record_of(daemon, client)
                self.assertEqual(fields["end"], resetting + "-error", fields)
                # The system's reason, also after the peer's close_notify (OpenSSL then calls a
                # failed write a clean end).
                self.assertRegex(fields["error"], r"^write: (Broken pipe|Connection reset by peer)$", fields)

    def test_lines_of_two_workers_never_mix(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            daemon = Daemon(self.dir, [tunnel(port, backend.port)], extra={"access-log": "json", "workers": 2})
            self.addCleanup(daemon.__exit__)
            clients, per_client = 16, 25
            failures = []

            def client():
                try:
                    for _ in range(per_client):
                        with connect(port) as conn:
                            conn.sendall(b"x" * 100)
                            conn.shutdown(socket.SHUT_WR)
                            if len(receive(conn)) != 100:
                                failures.append("short answer")
                except OSError as e:
                    failures.append(e)

            threads = [threading.Thread(target=client) for _ in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(WAIT * 3)
            self.assertEqual(failures, [])
            total = clients * per_client
            wait_until(lambda: len(log_lines(daemon)) >= total, what="every line")
            lines = log_lines(daemon)
            self.assertEqual(len(lines), total)
            for line in lines:
                fields = parse_json(line)
                self.assertIsNotNone(fields, line)
                self.assertEqual((fields["end"], fields["sent"], fields["received"]), ("closed", 100, 100))
            # A client port may come back once its connection has closed: each record names one.
            for fields in map(parse_json, lines):
                self.assertRegex(fields["client"], r"^127\.0\.0\.1:[1-9][0-9]*$")

    def test_a_drain_time_out_ends_the_open_connections_as_stopped(self):
        with Backend(answer_handler) as backend:
            port = free_port()
            daemon = Daemon(self.dir, [tunnel(port, backend.port)],
                            extra={"access-log": "json", "drain-timeout": 1, "workers": 2})
            self.addCleanup(daemon.__exit__)
            conns = [connect(port) for _ in range(3)]
            for conn in conns:
                self.addCleanup(conn.close)
                self.assertEqual(exchange_open(conn), ANSWER)
            clients = sorted("%s:%d" % conn.getsockname()[:2] for conn in conns)
            daemon.proc.send_signal(signal.SIGUSR1)
            self.assertEqual(daemon.wait(), 0)
            lines = [parse_json(line) for line in log_lines(daemon)]
            self.assertEqual(sorted(f["client"] for f in lines), clients)
            for fields in lines:
                self.assertEqual((fields["end"], fields["sent"], fields["received"]), ("stopped", REQUEST, ANSWER))
                self.assertGreaterEqual(fields["duration_ms"], 900)

    def test_a_reload_switches_the_log_on_and_off(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            tunnels = [tunnel(port, backend.port)]
            daemon = Daemon(self.dir, tunnels)
            self.addCleanup(daemon.__exit__)

            def one_connection():
                with connect(port) as conn:
                    conn.sendall(b"ping")
                    conn.shutdown(socket.SHUT_WR)
                    self.assertEqual(receive(conn), b"ping")

            def reload(extra, count):
                with open(daemon.config_path, "w") as f:
                    json.dump(dict({"tunnels": tunnels}, **extra), f)
                daemon.proc.send_signal(signal.SIGHUP)
                daemon.wait_stderr(b"SUCCESS: Configuration reloaded.\n", count)

            one_connection()
            reload({"access-log": "text"}, 1)
            one_connection()
            wait_until(lambda: len(log_lines(daemon)) == 1, what="the line of the logged connection")
            reload({}, 2)
            one_connection()
            time.sleep(0.2)
            lines = log_lines(daemon)
            self.assertEqual(len(lines), 1, lines)
            self.assertEqual(parse_text(lines[0])["end"], "closed")

    def test_no_line_without_the_key(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            daemon = Daemon(self.dir, [tunnel(port, backend.port), tunnel(free_port(), free_port())])
            self.addCleanup(daemon.__exit__)
            with connect(port) as conn:
                conn.sendall(b"ping")
                conn.shutdown(socket.SHUT_WR)
                self.assertEqual(receive(conn), b"ping")
            self.assertEqual(daemon.stop(signal.SIGTERM), 0)
            self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")


if __name__ == "__main__":
    unittest.main()
