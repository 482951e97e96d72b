"""Several backends per tunnel end to end: failover past a backend that refuses (and the access
log naming the one that served), round-robin over two workers, least-connections against held
connections, health checks bringing a backend back (in the metrics and in new connections),
the checker process and its replacement, and a tunnel whose every backend fails."""
import http.client
import json
import signal
import socket
import threading
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import (WAIT, Backend, Daemon, connect, echo_handler, echo_once, holds_socket, listener_inodes,
                      receive, tunnel, wait_until)


class Served:
    """A backend that notes each connection that sends a first byte (a health check sends none),
    echoes, and holds the connection until the client ends it."""

    def __init__(self, port=0):
        self.served = 0
        self.lock = threading.Lock()
        self.backend = Backend(self._handle, port=port)
        self.port = self.backend.port

    def _handle(self, conn):
        data = conn.recv(65536)
        if not data:
            return
        with self.lock:
            self.served += 1
        conn.sendall(data)
        echo_handler(conn)

    def count(self):
        with self.lock:
            return self.served

    def close(self):
        self.backend.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def further(*ports):
    return [{"address": "127.0.0.1", "port": port} for port in ports]


def log_lines(daemon):
    """The access log's JSON lines written so far."""
    return [json.loads(line) for line in daemon.stderr().decode().splitlines() if line.startswith("{")]


def backend_up(metrics_port):
    """{backend: value} of quillmoor_backend_up, read from the endpoint."""
    conn = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=WAIT)
    try:
        conn.request("GET", "/metrics")
        body = conn.getresponse().read().decode()
    finally:
        conn.close()
    found = {}
    for line in body.splitlines():
        if line.startswith("quillmoor_backend_up{"):
            labels, value = line.rsplit(" ", 1)
            backend = labels.split('backend="', 1)[1].split('"', 1)[0]
            found[backend] = int(value)
    return found


def served_by(backends, before):
    """The index of the one backend whose count grew since `before`, waiting for it."""
    grown = []

    def one_grew():
        grown[:] = [i for i, b in enumerate(backends) if b.count() > before[i]]
        return bool(grown)

    wait_until(one_grew, what="a backend serving the connection")
    if len(grown) != 1:
        raise AssertionError("more than one backend served: %r" % grown)
    return grown[0]


def open_held(port, backends):
    """A connection through the tunnel that has been answered, kept open; and which backend serves it."""
    before = [b.count() for b in backends]
    conn = connect(port)
    if echo_once(conn, b"x") != b"x":
        raise AssertionError("no echo")
    return conn, served_by(backends, before)


class FailoverTest(ScratchTestCase):
    def test_a_refusing_first_backend_passes_the_connection_to_the_next(self):
        port, dead = free_port(), free_port()
        with Served() as second:
            config = tunnel(port, dead, connect={"backends": further(second.port)})
            with Daemon(self.dir, [config], extra={"access-log": "json", "workers": 1}) as daemon:
                for _ in range(2):  # the second connection finds the first backend marked down
                    with connect(port) as conn:
                        self.assertEqual(echo_once(conn, b"ping"), b"ping")
                wait_until(lambda: len(log_lines(daemon)) == 2, what="two access log lines")
                lines = log_lines(daemon)
                self.assertEqual([line["end"] for line in lines], ["closed"] * 2)
                self.assertEqual([line["backend"] for line in lines], ["127.0.0.1:%d" % second.port] * 2)
                label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, dead)
                self.assertEqual({line["tunnel"] for line in lines}, {label})
                self.assertNotIn(b"Failed to dial", daemon.stderr())
                self.assertEqual(second.count(), 2)


class BalanceTest(ScratchTestCase):
    def test_round_robin_alternates_across_two_workers(self):
        port = free_port()
        with Served() as a, Served() as b:
            config = tunnel(port, a.port, connect={"backends": further(b.port), "balance": "round-robin"})
            with Daemon(self.dir, [config], extra={"workers": 2}):
                rounds = 20
                for _ in range(rounds):
                    with connect(port) as conn:
                        self.assertEqual(echo_once(conn, b"r"), b"r")
                wait_until(lambda: a.count() + b.count() == rounds, what="every connection served")
                # The cursor is shared by both workers: a strict alternation, give or take a
                # connection that raced another's turn.
                self.assertLessEqual(abs(a.count() - b.count()), 2, (a.count(), b.count()))

    def test_least_connections_goes_to_the_backend_with_fewest_open(self):
        port, metrics = free_port(), free_port()
        held = 3
        with Served() as a:
            late = free_port()
            config = tunnel(port, a.port, connect={"backends": further(late), "balance": "least-connections",
                                                   "check-interval": 1})
            with Daemon(self.dir, [config], extra={"workers": 2, "metrics": {"port": metrics}}):
                # While the second backend is down, every connection goes to the first and stays.
                wait_until(lambda: backend_up(metrics).get("127.0.0.1:%d" % late) == 0, what="second backend down")
                conns = []
                try:
                    for _ in range(held):
                        conn, served = open_held(port, [a])
                        conns.append(conn)
                    self.assertEqual(a.count(), held)
                    with Served(port=late) as b:
                        wait_until(lambda: backend_up(metrics).get("127.0.0.1:%d" % late) == 1,
                                   what="second backend up")
                        # Fewer open on the second until both hold as many: round-robin would
                        # have sent every other one to the first.
                        for _ in range(held):
                            conn, served = open_held(port, [a, b])
                            conns.append(conn)
                            self.assertEqual(served, 1, (a.count(), b.count()))
                        for conn in conns:
                            conn.close()
                        conns = []
                finally:
                    for conn in conns:
                        conn.close()


class HealthCheckTest(ScratchTestCase):
    def test_a_backend_comes_back_after_a_passing_check(self):
        port, metrics, first = free_port(), free_port(), free_port()
        with Served() as fallback:
            config = tunnel(port, first, connect={"backends": further(fallback.port), "check-interval": 1})
            with Daemon(self.dir, [config], extra={"workers": 2, "metrics": {"port": metrics}}):
                names = ("127.0.0.1:%d" % first, "127.0.0.1:%d" % fallback.port)
                wait_until(lambda: backend_up(metrics) == {names[0]: 0, names[1]: 1}, what="first backend down")
                with connect(port) as conn:
                    self.assertEqual(echo_once(conn, b"a"), b"a")
                wait_until(lambda: fallback.count() == 1, what="the fallback serving")
                with Served(port=first) as back:
                    wait_until(lambda: backend_up(metrics) == {names[0]: 1, names[1]: 1}, what="first backend up")
                    for _ in range(3):
                        with connect(port) as conn:
                            self.assertEqual(echo_once(conn, b"b"), b"b")
                    wait_until(lambda: back.count() == 3, what="the first backend serving again")
                    self.assertEqual(fallback.count(), 1)

    def test_the_checker_holds_no_listening_socket_and_is_replaced_when_killed(self):
        port, dead = free_port(), free_port()
        with Served() as a:
            config = tunnel(port, a.port, connect={"backends": further(dead), "check-interval": 1})
            with Daemon(self.dir, [config], extra={"workers": 1}) as daemon:
                def checker():
                    found = [pid for pid in daemon.workers() if title(pid) == "quillmoor: checker"]
                    return found[0] if len(found) == 1 else None

                wait_until(lambda: checker() is not None and len(daemon.workers()) == 2, what="the checker")
                first = checker()
                for inode in listener_inodes(port):
                    self.assertFalse(holds_socket(first, inode))
                self.assertTrue(daemon.signal_worker(first, signal.SIGKILL))
                daemon.wait_stderr(b"Worker process %d ended by signal 9, starting another." % first)
                wait_until(lambda: checker() not in (None, first), what="a new checker")
                # The checks go on: the first backend keeps getting them.
                checks = a.backend.accepted
                wait_until(lambda: a.backend.accepted > checks, what="a check by the new checker")
                with connect(port) as conn:
                    self.assertEqual(echo_once(conn, b"c"), b"c")
                self.assertEqual(daemon.stop(), 0)


def title(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return None


class EveryBackendDownTest(ScratchTestCase):
    def test_the_dial_warning_names_the_tunnel_and_the_last_error(self):
        port, dead, deader = free_port(), free_port(), free_port()
        config = tunnel(port, dead, connect={"backends": further(deader), "balance": "failover"})
        with Daemon(self.dir, [config], extra={"workers": 1}) as daemon:
            with connect(port) as conn:
                self.assertEqual(receive(conn), b"")
            daemon.wait_stderr(b"Failed to dial")
            label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, dead)
            self.assertIn(("WARNING: Failed to dial to backend server: %s.\n"
                           "         Error: dial tcp 127.0.0.1:%d: Connection refused.\n" % (label, deader)).encode(),
                          daemon.stderr())
            self.assertEqual(daemon.stderr().count(b"Failed to dial"), 1)

    def test_the_dial_timeout_bounds_the_whole_series(self):
        # A TLS backend that accepts and never answers holds the first handshake until the
        # time-out; the refusing one after it is never reached.
        port, dead = free_port(), free_port()
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            mute = silent.getsockname()[1]
            config = tunnel(port, mute, connect={"backends": further(dead), "timeout": 1, "tls": True,
                                                 "server-verify": "skip", "server-name": "localhost"})
            with Daemon(self.dir, [config], extra={"workers": 1}) as daemon:
                with connect(port) as conn:
                    self.assertEqual(receive(conn, timeout=WAIT), b"")
                daemon.wait_stderr(b"Failed to dial")
                self.assertIn(b"Error: dial tcp 127.0.0.1:%d: Connection timed out." % mute, daemon.stderr())


if __name__ == "__main__":
    unittest.main()
