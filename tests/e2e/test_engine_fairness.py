"""Fair turns on one worker: while one stream moves bulk as fast as its peers let it, through
TLS or plain sides and either way, other clients' TLS handshakes and one-byte exchanges are
served one after another, and the bulk stream's own one-byte signal in the other direction is
relayed, within a bound far above what a fair loop needs (a correctness test, not a timing one:
a loop that lets the stream hold the worker until it blocks misses it)."""
import select
import socket
import ssl
import threading
import time
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import WAIT, Backend, Daemon, connect, echo_handler, shared_certs, tunnel, wait_until

CERTS = None

# Far above the milliseconds a fair turn takes; a worker held by the bulk stream misses it.
BOUND = 2.0
# Clients served one after another within the bound, each a new chance for the stream to hold
# the worker.
PROBES = 8
CHUNK = 1024 * 1024
# Moved before the others are timed, so that the bulk stream is in full flow.
WARM_UP = 32 * 1024 * 1024


def setUpModule():
    global CERTS
    CERTS = shared_certs()


def tls_side():
    return {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}


def client_context():
    return ssl.create_default_context(cafile=CERTS.ca_cert)


def server_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERTS.server_cert, CERTS.server_key)
    return ctx


class Sender:
    """Sends as fast as the tunnel takes it and watches for one byte coming back, in one thread
    (an SSL socket is never used from two at once); once the byte has come it stops and closes."""

    def __init__(self, conn):
        self.conn = conn
        self.signal_at = None  # when the byte came
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        payload = memoryview(b"\x5a" * CHUNK)
        conn = self.conn
        conn.setblocking(False)
        deadline = time.monotonic() + WAIT * 6
        try:
            while self.signal_at is None and time.monotonic() < deadline:
                readable, writable, _ = select.select([conn], [conn], [], WAIT)
                if readable or (isinstance(conn, ssl.SSLSocket) and conn.pending()):
                    try:
                        if conn.recv(1):
                            self.signal_at = time.monotonic()
                            break
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        pass
                if writable:
                    try:
                        conn.send(payload)
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        pass
        except OSError as e:
            self.error = e
        finally:
            conn.close()

    def join(self):
        self.thread.join(WAIT * 7)


class Reader:
    """Reads as fast as the tunnel delivers; told to, sends one byte back (from the same thread)
    and goes on reading until the end of the stream."""

    def __init__(self, conn):
        self.conn = conn
        self.received = 0
        self.signal = threading.Event()
        self.signalled_at = None
        self.ended = False
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buffer = bytearray(CHUNK)
        self.conn.settimeout(WAIT)
        try:
            while True:
                if self.signal.is_set() and self.signalled_at is None:
                    self.signalled_at = time.monotonic()
                    self.conn.sendall(b"!")
                n = self.conn.recv_into(buffer)
                if n == 0:
                    self.ended = True
                    return
                self.received += n
        except OSError as e:
            self.error = e
        finally:
            self.conn.close()

    def join(self):
        self.thread.join(WAIT * 7)


def probe(port):
    """A TLS client's handshake and one byte through an echo tunnel: how long it took."""
    started = time.monotonic()
    with connect(port) as raw, client_context().wrap_socket(raw, server_hostname="localhost") as conn:
        conn.sendall(b"?")
        assert conn.recv(1) == b"?"
        return time.monotonic() - started


class FairTurnsTest(ScratchTestCase):
    # (name, listen side TLS, connect side TLS, bytes from the backend to the client)
    CASES = [
        ("to a TLS client", True, False, True),
        ("from a TLS client", True, False, False),
        ("to a TLS backend", False, True, False),
        ("from a TLS backend", False, True, True),
        ("plain to plain, to the client", False, False, True),
        ("plain to plain, from the client", False, False, False),
    ]

    def test_a_bulk_stream_on_the_only_worker_delays_nobody_by_more_than_a_turn(self):
        for name, listen_tls, connect_tls, download in self.CASES:
            with self.subTest(name):
                self.check(listen_tls, connect_tls, download)

    def check(self, listen_tls, connect_tls, download):
        peers = {}

        def backend_side(conn):
            peers["backend"] = Sender(conn) if download else Reader(conn)
            peers["backend"].join()

        bulk_port, probe_port = free_port(), free_port()
        with Backend(backend_side, ssl_context=server_context() if connect_tls else None) as bulk, \
                Backend(echo_handler) as echo:
            tunnels = [
                tunnel(bulk_port, bulk.port, listen=tls_side() if listen_tls else None,
                       connect={"tls": True, "server-verify": "skip"} if connect_tls else None),
                tunnel(probe_port, echo.port, listen=tls_side()),
            ]
            with Daemon(self.dir, tunnels, extra={"workers": 1}) as daemon:
                raw = connect(bulk_port)
                conn = client_context().wrap_socket(raw, server_hostname="localhost") if listen_tls else raw
                client = Sender(conn) if download is False else Reader(conn)
                wait_until(lambda: "backend" in peers, what="the backend's connection")
                reader = client if download else peers["backend"]
                sender = peers["backend"] if download else client
                wait_until(lambda: reader.received >= WARM_UP or reader.error or sender.error,
                           timeout=WAIT * 3, what="bulk in full flow")
                self.assertIsNone(reader.error)
                self.assertIsNone(sender.error)

                took = sum(probe(probe_port) for _ in range(PROBES))
                self.assertLess(took, BOUND, "%d clients' handshakes and exchanges took %.3f s" % (PROBES, took))

                reader.signal.set()
                wait_until(lambda: sender.signal_at is not None or sender.error, timeout=WAIT * 3,
                           what="the bulk stream's signal")
                self.assertIsNone(sender.error)
                relayed = sender.signal_at - reader.signalled_at
                self.assertLess(relayed, BOUND, "the bulk stream's signal took %.3f s" % relayed)
                sender.join()
                reader.join()
                self.assertTrue(reader.ended or reader.error, "the bulk stream did not end")
                self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
