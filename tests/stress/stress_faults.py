"""Faults that must cost only their own connection: a backend that resets mid-stream, a client
that resets mid-handshake, garbage at the TLS listener, a client that never finishes its
handshake. A bystander connection keeps echoing through the same tunnel all the while, and the
daemon's descriptors come back once the faulty peers are gone."""
import os
import socket
import time

from stresslib import (WAIT, PyBackend, StressCase, client_hello, figure, free_port, main, receive, reset,
                       tls_tunnel, wait_until)


def echo_or_reset(conn):
    """Echoes, but answers a chunk starting with RESET with a reset after sending half a reply."""
    conn.settimeout(WAIT)
    deadline = time.monotonic() + WAIT * 3
    while time.monotonic() < deadline:
        data = conn.recv(65536)
        if not data:
            return
        if data.startswith(b"RESET"):
            conn.sendall(b"partial")
            reset(conn)
            return
        conn.sendall(data)


class Faults(StressCase):
    def tunnels(self):
        self.faulty = PyBackend(echo_or_reset)
        self.faulty_port = free_port()
        return super().tunnels() + [tls_tunnel(self.faulty_port, self.faulty.port, self.certs)]

    def setUp(self):
        super().setUp()
        self.warm_up()
        self.bystander = self.tls_client()
        self.assertTrue(self.round_trip(self.bystander, b"hello"))
        time.sleep(0.2)
        self.baseline = self.daemon.info.fds()

    def tearDown(self):
        self.bystander.close()
        self.faulty.close()
        super().tearDown()

    def round_trip(self, conn, payload):
        conn.sendall(payload)
        return receive(conn, limit=len(payload), timeout=WAIT) == payload

    def faulty_client(self):
        raw = socket.create_connection(("127.0.0.1", self.faulty_port), timeout=WAIT)
        return self.certs.client_context().wrap_socket(raw, server_hostname="localhost")

    def assertOthersGoOn(self, what):
        self.assertDaemonAlive()
        self.assertTrue(self.round_trip(self.bystander, b"still there after " + what.encode()), what)
        self.assertTrue(self.echo_once(), what)

    def assertDescriptorsBack(self, what):
        wait_until(lambda: self.daemon.info.fds() <= self.baseline, timeout=WAIT, what="descriptors after " + what)

    def ends_within(self, conn, seconds=WAIT):
        """Seconds until the daemon ends conn (end of stream or reset)."""
        start = time.monotonic()
        conn.settimeout(seconds)
        try:
            while conn.recv(65536) and time.monotonic() - start < seconds:
                pass
        except (ConnectionResetError, OSError):
            pass
        return time.monotonic() - start

    def test_backend_reset_mid_stream(self):
        victims = []
        for _ in range(20):
            conn = self.faulty_client()
            self.assertTrue(self.round_trip(conn, b"some data first"))
            conn.sendall(b"RESET now")
            victims.append(self.ends_within(conn))
            conn.close()
        figure("fault_backend_reset", connections=len(victims), slowest_end_seconds=round(max(victims), 3))
        self.assertOthersGoOn("backend resets")
        self.assertDescriptorsBack("backend resets")

    def test_client_reset_mid_handshake(self):
        hello = client_hello()
        for cut in range(1, len(hello), max(1, len(hello) // 20)):
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            raw.sendall(hello[:cut])
            time.sleep(0.01)
            reset(raw)
        figure("fault_client_reset_mid_handshake", connections=len(range(1, len(hello), max(1, len(hello) // 20))),
               client_hello_bytes=len(hello))
        self.assertOthersGoOn("client resets")
        self.assertDescriptorsBack("client resets")

    def test_garbage_at_the_tls_listener(self):
        ends = []
        # Enough bytes for a record header each; fewer are a handshake that never finishes.
        garbage = [b"\xff" * 5, b"\x00" * 64, bytes(range(256)) * 16, b"\x16\x03\x01\x00\x05hello",
                   b"\x17\x03\x03\x00\x10" + os.urandom(16), os.urandom(65536)]
        for junk in garbage:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            try:
                raw.sendall(junk)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the daemon may already have given up on it
            ends.append(self.ends_within(raw))
            raw.close()
        # An HTTP request at a TLS port is the garbage met most often.
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        raw.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        ends.append(self.ends_within(raw))
        raw.close()
        figure("fault_garbage", connections=len(ends), slowest_end_seconds=round(max(ends), 3))
        self.assertLess(max(ends), WAIT)
        self.assertOthersGoOn("garbage")
        self.assertDescriptorsBack("garbage")

    def test_client_that_never_finishes_its_handshake(self):
        hello = client_hello()
        stuck = []
        for i in range(50):
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            raw.sendall(hello[: (i * 7) % len(hello)])  # nothing, part of the hello, or all of it
            stuck.append(raw)
        time.sleep(0.5)
        # They hold their connections (well within the handshake time-out), and the others are served.
        self.assertOthersGoOn("stuck handshakes")
        held = self.daemon.info.fds() - self.baseline
        for raw in stuck:
            raw.close()
        self.assertDescriptorsBack("stuck handshakes")
        figure("fault_stuck_handshake", connections=len(stuck), descriptors_held=held)


if __name__ == "__main__":
    main()
