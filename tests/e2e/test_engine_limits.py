"""Time-outs and limits of a listen side end to end: clients that stall their TLS handshake are
closed at the handshake time-out without a backend dial (and kept with -1), the same time-out
bounds a backend's handshake when the dial has none, an oversize ClientHello is refused at once,
an idle relayed connection is closed on both sides at the idle time-out (close_notify on TLS)
while one with traffic either way, or half-closed with the other way moving, stays open, a
stalled reader of a plain tunnel holds no descriptors beyond its two sockets, a connection limit holds over two worker processes with its warning once, and a killed worker's
connections are not counted for ever; invalid values stop a check."""
import json
import os
import socket
import ssl
import tempfile
import threading
import time
import unittest

from qmtest import ScratchTestCase, free_port, run
from qmtunnel import (WAIT, Backend, Certs, Daemon, client_hello, connect, echo_handler, echo_once, exchange, receive,
                      tunnel, wait_until)

CERTS = None


def setUpModule():
    global CERTS, _cert_dir
    _cert_dir = tempfile.TemporaryDirectory(prefix="qm-e2e-certs-")
    CERTS = Certs(_cert_dir.name)


def tearDownModule():
    _cert_dir.cleanup()


def tls_listen(**extra):
    side = {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}
    side.update(extra)
    return side


def record(payload, announced=None):
    """A TLS handshake record around payload."""
    length = len(payload) if announced is None else announced
    return bytes([22, 3, 1, length >> 8, length & 0xFF]) + payload


def hello_header(length):
    return bytes([1, length >> 16, (length >> 8) & 0xFF, length & 0xFF])


def closed_by_peer(conn, timeout):
    """Seconds until the tunnel closed conn (end of stream or reset), or None when it was still
    open after timeout seconds. Bytes the tunnel sends first (an alert) are read past."""
    start = time.monotonic()
    conn.settimeout(0.2)
    while time.monotonic() - start < timeout:
        try:
            if not conn.recv(65536):
                return time.monotonic() - start
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - start
    return None


def tls_exchange(port, payload):
    ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as conn:
        return echo_once(conn, payload)


def on_cpus(count):
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return lambda: os.sched_setaffinity(0, cpus)


# What a stalled client sends before it stops: (name, bytes).
STALLS = [
    ("silent", lambda: b""),
    ("part of a record header", lambda: b"\x16\x03\x01"),
    ("half a ClientHello", lambda: client_hello()[:len(client_hello()) // 2]),
    ("all but the last byte of a ClientHello", lambda: client_hello()[:-1]),
]


def cpu_seconds(pid):
    """User and system time of a process so far, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HandshakeTimeoutTest(ScratchTestCase):
    def stalled_clients(self, port):
        conns = []
        for name, payload in STALLS:
            conn = connect(port)
            conn.sendall(payload())
            conns.append((name, conn))
        return conns

    def test_stalled_clients_are_closed_at_the_time_out_and_never_reach_the_backend(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen(**{"handshake-timeout": 1}))]) as daemon:
                opened = time.monotonic()
                conns = self.stalled_clients(port)
                for name, conn in conns:
                    with self.subTest(name):
                        self.assertIsNotNone(closed_by_peer(conn, WAIT), "still open")
                        conn.close()
                # Not before the time-out: a second after the first connect at the earliest.
                self.assertGreaterEqual(time.monotonic() - opened, 0.9)
                self.assertEqual(backend.accepted, 0)
                self.assertEqual(tls_exchange(port, b"in time"), b"in time")
                self.assertEqual(backend.accepted, 1)
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_stalled_clients_cost_the_worker_no_cpu_while_they_wait(self):
        # Bytes of a ClientHello left queued keep the socket readable: a worker that waited for
        # readiness again would spin until the time-out.
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen(**{"handshake-timeout": 5}))],
                        extra={"workers": 1}) as daemon:
                worker = daemon.workers()[0]
                conns = self.stalled_clients(port)
                try:
                    before = cpu_seconds(worker)
                    time.sleep(1)
                    spent = cpu_seconds(worker) - before
                    self.assertLess(spent, 0.3, "a worker busy while its clients stall")
                    self.assertEqual(tls_exchange(port, b"still served"), b"still served")
                finally:
                    for _, conn in conns:
                        conn.close()

    def test_minus_one_keeps_stalled_clients(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen(**{"handshake-timeout": -1}))]):
                conns = self.stalled_clients(port)
                time.sleep(2.5)  # past a time-out of one or two seconds
                for name, conn in conns:
                    with self.subTest(name):
                        self.assertIsNone(closed_by_peer(conn, 0.5), "closed")
                        conn.close()
                self.assertEqual(backend.accepted, 0)
                self.assertEqual(tls_exchange(port, b"still served"), b"still served")

    def test_a_plain_listen_side_has_no_handshake_to_bound(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen={"handshake-timeout": 1})]):
                with connect(port) as conn:
                    wait_until(lambda: backend.accepted == 1, what="backend connection")
                    time.sleep(2.5)
                    self.assertEqual(exchange(conn, b"late but fine"), b"late but fine")

    def test_the_backend_handshake_is_bounded_when_the_dial_has_no_time_out(self):
        # A backend that accepts and never answers the ClientHello. (timeout, what ends it)
        cases = [(0, b"tls: Connection timed out"), (3, b"dial tcp 127.0.0.1:%d: Connection timed out")]
        with Backend(lambda conn: conn.recv(65536) and time.sleep(WAIT)) as silent:
            for timeout, error in cases:
                with self.subTest(timeout=timeout):
                    port = free_port()
                    side = {"tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert],
                            "ca_pem": [CERTS.ca_item(CERTS.ca_cert)], "timeout": timeout}
                    config = [tunnel(port, silent.port, listen={"handshake-timeout": 1}, connect=side)]
                    with Daemon(self.dir, config) as daemon, connect(port) as conn:
                        took = closed_by_peer(conn, WAIT)
                        self.assertIsNotNone(took, "still open")
                        self.assertGreaterEqual(took, max(timeout, 1) - 0.5)
                        label = b"<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, silent.port)
                        text = error % silent.port if b"%d" in error else error
                        daemon.wait_stderr(b"WARNING: Failed to dial to backend server: %s.\n" % label)
                        self.assertIn(b"Error: %s.\n" % text, daemon.stderr())


class ClientHelloSizeTest(ScratchTestCase):
    def test_an_oversize_client_hello_is_refused_at_once_and_others_are_served(self):
        body = b"\x03\x03" + os.urandom(998)
        cases = [
            ("40000 bytes announced", record(hello_header(40000) + body, announced=16384), True),
            ("announced over one-byte records", b"".join(record(bytes([b])) for b in hello_header(40000)) + body, True),
            ("one byte over 32 KiB", record(hello_header(32 * 1024 + 1) + body, announced=16384), True),
            ("exactly 32 KiB", record(hello_header(32 * 1024) + body, announced=16384), False),
        ]
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen=tls_listen())]) as daemon:
                for name, data, refused in cases:
                    with self.subTest(name), connect(port) as conn:
                        conn.sendall(data)
                        # Refused: closed at once, not at the 60 s time-out. Within the limit:
                        # OpenSSL waits for the rest.
                        took = closed_by_peer(conn, WAIT if refused else 1.5)
                        self.assertEqual(took is not None, refused, took)
                self.assertEqual(tls_exchange(port, b"a usual hello"), b"a usual hello")
                self.assertEqual(backend.accepted, 1)
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")


def tls_backend_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERTS.server_cert, CERTS.server_key)
    return ctx


def tls_connect_side(**extra):
    side = {"tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert], "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]}
    side.update(extra)
    return side


def client_of(port, tls):
    """A client of the tunnel on port; a TLS one tells a TCP end without close_notify from a clean
    one (it raises instead of returning b"")."""
    conn = connect(port)
    if tls:
        ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
        conn = ctx.wrap_socket(conn, server_hostname="localhost", suppress_ragged_eofs=False)
    return conn


def strict_eofs(conn):
    """A backend's TLS connection, made to raise on a TCP end without close_notify."""
    if isinstance(conn, ssl.SSLSocket):
        conn.suppress_ragged_eofs = False
    return conn


def stream_end(conn, timeout=WAIT):
    """How conn's stream ended, reading past what still comes: ("end", when) for an end of stream
    (on TLS a close_notify), (name of the error, when) for a failed read, or (None, None) when it
    was still open after timeout seconds; `when` is time.monotonic()."""
    deadline = time.monotonic() + timeout
    conn.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            if not conn.recv(65536):
                return "end", time.monotonic()
        except socket.timeout:
            continue
        except OSError as e:
            return type(e).__name__, time.monotonic()
    return None, None


def in_threads(*jobs):
    """Runs each job in a thread of its own, all at once; the first exception raised goes on."""
    failed = []

    def run(job):
        try:
            job()
        except Exception as e:  # handed to the test's thread
            failed.append(e)

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT * 3)
    if failed:
        raise failed[0]
    if any(t.is_alive() for t in threads):
        raise AssertionError("a job did not end")


# Relayed connections: (name, TLS to the client, TLS to the backend).
RELAYS = [
    ("plain (splice)", False, False),
    ("TLS client, plain backend", True, False),
    ("plain client, TLS backend", False, True),
    ("TLS on both sides", True, True),
]

IDLE = 1  # seconds; the wheel closes within the second after it
TICK = 0.5
TICKS = 6  # TICKS * TICK is past the time-out and the wheel's second after it


class IdleTimeoutTest(ScratchTestCase):
    def start(self, relays, handler, idle=IDLE):
        """A daemon with one tunnel per relay (name, front TLS, back TLS), each to a backend of its
        own that runs handler(name, conn); returns the daemon and the tunnels' ports."""
        self.backends = [Backend(lambda conn, name=name: handler(name, strict_eofs(conn)),
                                 ssl_context=tls_backend_context() if back else None)
                         for name, _, back in relays]
        for backend in self.backends:
            self.addCleanup(backend.close)
        ports = [free_port() for _ in relays]
        config = [tunnel(port, backend.port, listen=dict(tls_listen() if front else {}, **{"idle-timeout": idle}),
                         connect=tls_connect_side() if back else None)
                  for port, backend, (_, front, back) in zip(ports, self.backends, relays)]
        daemon = Daemon(self.dir, config)
        self.addCleanup(daemon.__exit__)
        return daemon, ports

    def assert_ended_at_the_time_out(self, end, since, who):
        how, when = end
        self.assertEqual(how, "end", "%s: %s" % (who, "still open" if how is None else how))
        self.assertGreaterEqual(when - since, IDLE - 0.1, who + ": before the time-out")

    def test_an_idle_connection_is_closed_on_both_sides_with_close_notify_on_tls(self):
        backend_ends = {}

        def handler(name, conn):
            conn.sendall(conn.recv(100))
            quiet = time.monotonic()
            backend_ends[name] = (stream_end(conn), quiet)

        daemon, ports = self.start(RELAYS, handler)
        clients = []
        for (name, front, _), port in zip(RELAYS, ports):
            conn = client_of(port, front)
            self.addCleanup(conn.close)
            self.assertEqual(echo_once(conn, b"once"), b"once")
            clients.append((name, conn, time.monotonic()))
        for name, conn, quiet in clients:
            with self.subTest(name):
                self.assert_ended_at_the_time_out(stream_end(conn), quiet, "client")
                wait_until(lambda: name in backend_ends, what="the backend's end")
                self.assert_ended_at_the_time_out(*backend_ends[name], "backend")
        self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_traffic_either_way_every_half_second_keeps_a_connection_open(self):
        # (who sends a tick every half second) for a plain and a TLS client side
        senders = ["both", "client", "backend"]
        relays = [("%s, %s sending" % (relay[0], who), relay[1], relay[2])
                  for who in senders for relay in (RELAYS[0], RELAYS[1])]

        def handler(name, conn):
            who = name.rsplit(", ", 1)[1].split()[0]
            self.assertEqual(receive(conn, limit=5), b"start")
            for _ in range(TICKS):
                if who == "backend":
                    time.sleep(TICK)
                    conn.sendall(b".")
                else:
                    tick = receive(conn, limit=1)
                    if who == "both":
                        conn.sendall(tick)
            self.assertEqual(receive(conn, limit=4), b"last")
            conn.sendall(b"open")
            stream_end(conn)

        daemon, ports = self.start(relays, handler)
        ends = {}

        def client(name, front, port):
            who = name.rsplit(", ", 1)[1].split()[0]
            with client_of(port, front) as conn:
                conn.settimeout(WAIT)
                conn.sendall(b"start")
                for _ in range(TICKS):
                    if who == "backend":
                        self.assertEqual(receive(conn, limit=1), b".", name)
                    else:
                        time.sleep(TICK)
                        conn.sendall(b"t")
                        if who == "both":
                            self.assertEqual(receive(conn, limit=1), b"t", name)
                conn.sendall(b"last")
                self.assertEqual(receive(conn, limit=4), b"open", name)
                quiet = time.monotonic()
                ends[name] = (stream_end(conn), quiet)

        in_threads(*[lambda r=relay, p=port: client(r[0], r[1], p) for relay, port in zip(relays, ports)])
        for name, _, _ in relays:
            with self.subTest(name):
                self.assert_ended_at_the_time_out(*ends[name], "client, once quiet")
        self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_a_half_closed_connection_is_idle_only_once_the_other_direction_stops(self):
        # (name, TLS to the client, the side that ends its stream first and then only receives)
        cases = [("plain, the client ends first", False, "client"),
                 ("plain, the backend ends first", False, "backend"),
                 ("TLS client, the backend ends first", True, "backend")]
        first = {name: who for name, _, who in cases}
        ends = {}

        def receiving(name, conn):
            conn.shutdown(socket.SHUT_WR)
            self.assertEqual(receive(conn, limit=TICKS, timeout=WAIT * 2), b"." * TICKS)
            quiet = time.monotonic()
            ends[name] = (stream_end(conn), quiet)

        def sending(name, conn):
            self.assertEqual(conn.recv(100), b"")  # the other side's end, a close_notify on TLS
            for _ in range(TICKS):
                time.sleep(TICK)
                conn.sendall(b".")
            wait_until(lambda: name in ends, timeout=WAIT * 2, what="the end")  # open until then

        def side(name, conn, who):
            (receiving if first[name] == who else sending)(name, conn)

        daemon, ports = self.start([(name, front, False) for name, front, _ in cases],
                                   lambda name, conn: side(name, conn, "backend"))

        def client(name, front, port):
            with client_of(port, front) as conn:
                conn.settimeout(WAIT)
                side(name, conn, "client")

        in_threads(*[lambda c=case, p=port: client(c[0], c[1], p) for case, port in zip(cases, ports)])
        for name, _, _ in cases:
            with self.subTest(name):
                self.assert_ended_at_the_time_out(*ends[name], "the receiving side, once quiet")
        self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

class StalledReaderTest(ScratchTestCase):
    def test_a_stalled_reader_of_a_plain_tunnel_holds_only_its_two_sockets(self):
        count = 50
        chunk = os.urandom(64 * 1024)
        stalled = threading.Semaphore(0)
        finished = threading.Event()
        self.addCleanup(finished.set)

        def flood(conn):
            """Sends until the tunnel has taken nothing for half a second, then waits."""
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
            conn.setblocking(False)
            quiet_since, deadline = time.monotonic(), time.monotonic() + WAIT * 2
            offset = 0
            while time.monotonic() - quiet_since < 0.5 and time.monotonic() < deadline:
                try:
                    offset += conn.send(chunk[offset % len(chunk):])
                    quiet_since = time.monotonic()
                except BlockingIOError:
                    time.sleep(0.01)
            stalled.release()
            finished.wait(WAIT * 3)

        with Backend(flood) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=on_cpus(1)) as daemon:
                before = daemon.fds()
                clients = [connect(port) for _ in range(count)]
                for conn in clients:
                    self.addCleanup(conn.close)
                for _ in range(count):
                    self.assertTrue(stalled.acquire(timeout=WAIT * 3), "a backend still sending")
                # Each relay is blocked on a client that reads nothing, with bytes it took from
                # the backend in hand: two sockets each, and at most the 8 idle pipes the worker
                # keeps in its pool (two descriptors each).
                held = daemon.fds() - before
                self.assertGreaterEqual(held, 2 * count)
                self.assertLessEqual(held, 2 * count + 2 * 8, "descriptors for %d stalled connections" % count)
                # The bytes that waited in the relay come through in order.
                for conn in clients[:5]:
                    got = receive(conn, limit=256 * 1024)
                    self.assertEqual(got, (chunk * 4)[:len(got)])
                    self.assertEqual(len(got), 256 * 1024)


def reached(port, backend_port, limit):
    return b"WARNING: Tunnel <127.0.0.1:%d -> 127.0.0.1:%d> reached its limit of %d connections.\n" % (
        port, backend_port, limit)


def still_waiting(conn):
    """True when conn, a client of an echo tunnel, gets no answer for a second: it waits in the
    listen backlog."""
    conn.sendall(b"waiting?")
    conn.settimeout(1)
    try:
        return conn.recv(100) == b""  # closed would be a failure of another kind
    except socket.timeout:
        return True


def answer(conn, payload):
    conn.settimeout(WAIT)
    got = b""
    while len(got) < len(payload):
        data = conn.recv(100)
        if not data:
            break
        got += data
    return got


class MaxConnectionsTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("needs two CPUs")

    def workers(self, daemon):
        wait_until(lambda: len(daemon.workers()) == 2, what="2 workers")
        return daemon.workers()

    def test_the_limit_holds_over_two_workers_and_is_reported_once(self):
        limit = 4
        with Backend(echo_handler) as backend:
            port = free_port()
            config = [tunnel(port, backend.port, listen={"max-connections": limit})]
            with Daemon(self.dir, config, preexec_fn=on_cpus(2)) as daemon:
                workers = self.workers(daemon)
                held = [connect(port) for _ in range(limit)]
                for i, conn in enumerate(held):
                    self.assertEqual(echo_once(conn, b"conn %d" % i), b"conn %d" % i)
                    self.assertIn(daemon.serving(conn), workers)
                # Whichever worker the next client would go to, the other's connections count.
                extra = connect(port)
                self.assertTrue(still_waiting(extra))
                self.assertEqual(backend.accepted, limit)
                daemon.wait_stderr(reached(port, backend.port, limit))
                # One ends: the waiting client is taken and answered.
                held.pop(0).close()
                self.assertEqual(answer(extra, b"waiting?"), b"waiting?")
                held.append(extra)
                # At the limit again within the minute: no second warning.
                another = connect(port)
                self.assertTrue(still_waiting(another))
                held.pop(0).close()
                self.assertEqual(answer(another, b"waiting?"), b"waiting?")
                held.append(another)
                self.assertEqual(backend.accepted, limit + 2)
                for conn in held:
                    conn.close()
                # Below the limit again, every client is served at once.
                for i in range(limit):
                    with connect(port) as conn:
                        self.assertEqual(echo_once(conn, b"after %d" % i), b"after %d" % i)
                self.assertEqual(daemon.stderr().count(reached(port, backend.port, limit)), 1)

    def test_a_killed_workers_connections_are_not_counted_for_ever(self):
        limit = 2
        with Backend(echo_handler) as backend:
            port = free_port()
            config = [tunnel(port, backend.port, listen={"max-connections": limit})]
            with Daemon(self.dir, config, preexec_fn=on_cpus(2)) as daemon:
                self.workers(daemon)
                held = [connect(port) for _ in range(limit)]
                for conn in held:
                    self.assertEqual(echo_once(conn, b"up"), b"up")
                serving = [daemon.serving(conn) for conn in held]
                victim = serving[0]
                self.assertTrue(daemon.signal_worker(victim, 9))
                daemon.wait_stderr(b"WARNING: Worker process %d ended by signal 9, starting another.\n" % victim)
                survivors = [conn for conn, pid in zip(held, serving) if pid != victim]
                wait_until(lambda: len(daemon.workers()) == 2, what="the replacement")
                # The places of the dead worker's connections are free again; the others' are not.
                fresh = [connect(port) for _ in range(limit - len(survivors))]
                for conn in fresh:
                    self.assertEqual(echo_once(conn, b"fresh"), b"fresh")
                over = connect(port)
                self.assertTrue(still_waiting(over))
                for conn in held + fresh + [over]:
                    conn.close()


# (listen side keys, message after the tunnel label)
INVALID = [
    ({"handshake-timeout": -2}, b'"handshake-timeout"', b"-2 is neither a number of seconds nor -1 (no limit)"),
    ({"idle-timeout": -1}, b'"idle-timeout"', b"-1 is not a number of seconds"),
    ({"max-connections": -1}, b'"max-connections"', b"-1 is not a number of connections"),
    ({"handshake-timeout": -1, "idle-timeout": 0, "max-connections": -3}, b'"max-connections"',
     b"-3 is not a number of connections"),
]


class LimitValuesTest(ScratchTestCase):
    def check(self, listen):
        config = {"tunnels": [tunnel(8443, 9, listen=listen)]}
        path = self.write("c.json", json.dumps(config))
        return run(["--check", "--mono", "--config", path])

    def test_invalid_values_stop_a_check_with_exit_code_2(self):
        for listen, key, reason in INVALID:
            with self.subTest(listen=listen):
                rc, _, err = self.check(listen)
                self.assertEqual(rc, 2)
                self.assertEqual(err, b"ABORTED: Invalid value of %s in tunnel <127.0.0.1:8443 -> 127.0.0.1:9>: %s.\n"
                                 % (key, reason))

    def test_valid_values_pass(self):
        for value in (-1, 0, 1, 86400):
            listen = {"handshake-timeout": value, "idle-timeout": max(value, 0), "max-connections": max(value, 0)}
            with self.subTest(value=value):
                rc, _, err = self.check(listen)
                self.assertEqual((rc, err), (0, b"SUCCESS: Configuration is valid.\n"))


if __name__ == "__main__":
    unittest.main()
