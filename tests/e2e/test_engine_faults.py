"""Failure paths of the engine that only a failing system or OpenSSL call reaches: the n-th
call of socket, accept4, connect, fork, SSL_new or SSL_CTX_new made to fail in the real binary
(through a preloaded library), each reported as the engine reports it and survived where a
daemon should survive it."""
import os
import signal
import ssl
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import WAIT, Backend, connect, Daemon, echo_handler, echo_once, shared_certs, tunnel, wait_until

FAULTS_LIB = os.environ.get("QM_FAULTS_LIB", "")
CERTS = None


def setUpModule():
    global CERTS
    if not os.path.exists(FAULTS_LIB):
        raise unittest.SkipTest("the fault library is not built")
    CERTS = shared_certs()


def faults(spec):
    # AddressSanitizer's runtime would otherwise insist on coming first in the list of libraries.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return {"LD_PRELOAD": FAULTS_LIB, "QM_FAULTS": spec, "ASAN_OPTIONS": asan}


def one_cpu():
    cpu = min(os.sched_getaffinity(0))
    return lambda: os.sched_setaffinity(0, [cpu])


def tls_listen():
    return {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}


def tls_connect_side():
    return {"tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert], "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]}


class FaultTest(ScratchTestCase):
    def daemon(self, tunnels, spec, **kw):
        # One worker, so that the calls counted in it are the ones the test makes.
        return Daemon(self.dir, tunnels, env=faults(spec), preexec_fn=one_cpu(), **kw)

    def assertServes(self, port, payload=b"after the fault"):
        with connect(port) as conn:
            self.assertEqual(echo_once(conn, payload), payload)

    def assertRefusedOnce(self, conn):
        """The connection ends without a byte relayed."""
        conn.settimeout(WAIT)
        try:
            self.assertEqual(conn.recv(10), b"")
        except ConnectionResetError:
            pass

    def test_failures_on_one_connection_end_only_that_connection(self):
        # The daemon's listening socket is socket call 1; the worker goes on from that count.
        cases = [
            ("accept4=1:EMFILE", None,
             b"WARNING: Failed to build connect from client: %(label)s.\n"
             b"         Error: accept tcp 127.0.0.1:%(port)d: Too many open files.\n", False),
            ("socket=2:EMFILE", None,
             b"WARNING: Failed to dial to backend server: %(label)s.\n"
             b"         Error: dial tcp 127.0.0.1:%(backend)d: Too many open files.\n", True),
            ("connect=1:ENETUNREACH", None,
             b"WARNING: Failed to dial to backend server: %(label)s.\n"
             b"         Error: dial tcp 127.0.0.1:%(backend)d: Network is unreachable.\n", True),
            ("SSL_new=1", "client-tls", None, True),
            ("SSL_new=1", "backend-tls",
             b"WARNING: Failed to dial to backend server: %(label)s.\n         Error: SSL_new", True),
        ]
        for spec, tls, report, refused in cases:
            with self.subTest(faults=spec, tls=tls):
                backend_ctx = None
                if tls == "backend-tls":
                    backend_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    backend_ctx.load_cert_chain(CERTS.server_cert, CERTS.server_key)
                with Backend(echo_handler, ssl_context=backend_ctx) as backend:
                    port = free_port()
                    listen = tls_listen() if tls == "client-tls" else None
                    connect_side = tls_connect_side() if tls == "backend-tls" else None
                    with self.daemon([tunnel(port, backend.port, listen=listen, connect=connect_side)], spec) as d:
                        first = connect(port)
                        if tls == "client-tls":
                            self.assertClientHandshakeFails(first)
                        elif refused:
                            self.assertRefusedOnce(first)
                        else:  # a failed accept is retried after a pause: the client is served
                            self.assertEqual(echo_once(first, b"served late"), b"served late")
                        first.close()
                        if report is not None:
                            label = b"<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
                            text = report % {b"label": label, b"port": port, b"backend": backend.port}
                            d.wait_stderr(text)
                        if tls == "client-tls":
                            self.assertTlsServes(port)
                        else:
                            self.assertServes(port)
                        self.assertIsNone(d.proc.poll())
                        self.assertEqual(d.stop(), 0)

    def assertClientHandshakeFails(self, raw):
        ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
        with self.assertRaises((ssl.SSLError, OSError)):
            with ctx.wrap_socket(raw, server_hostname="localhost") as conn:
                conn.recv(1)

    def assertTlsServes(self, port):
        ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
        with ctx.wrap_socket(connect(port), server_hostname="localhost") as conn:
            self.assertEqual(echo_once(conn, b"tls after the fault"), b"tls after the fault")

    def test_no_context_for_the_listen_side_leaves_the_tunnel_out(self):
        port = free_port()
        with self.daemon([tunnel(port, 9, listen=tls_listen())], "SSL_CTX_new=1", wait_ports=[]) as d:
            self.assertEqual(d.wait(), 4)
            err = d.stderr()
            self.assertTrue(err.startswith(
                b"SUCCESS: Start successfully.\nWARNING: Failed to start tunnel: <127.0.0.1:%d -> 127.0.0.1:9>.\n"
                b"         Error: " % port), err)
            self.assertTrue(err.endswith(b".\nABORTED: No tunnels were activated.\n"), err)
            self.assertEqual(d.stdout(), b"\n\n")

    def test_a_failed_fork_at_start_is_fatal(self):
        port = free_port()
        with self.daemon([tunnel(port, 9)], "fork=1:EAGAIN", wait_ports=[]) as d:
            self.assertEqual(d.wait(), 4)
            self.assertEqual(d.stderr(), b"SUCCESS: Start successfully.\nABORTED: Failed to start worker process.\n"
                                         b"         Error: fork: Resource temporarily unavailable.\n")
            self.assertEqual(d.stdout(), b"\n\n")

    def test_a_replacement_that_cannot_be_forked_is_tried_again(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with self.daemon([tunnel(port, backend.port)], "fork=2:EAGAIN") as d:
                wait_until(lambda: len(d.workers()) == 1, what="one worker")
                worker = d.workers()[0]
                self.assertTrue(d.signal_worker(worker, signal.SIGKILL))
                d.wait_stderr(b"WARNING: Worker process %d ended by signal 9, starting another.\n"
                              b"WARNING: Failed to start worker process.\n"
                              b"         Error: fork: Resource temporarily unavailable.\n" % worker)
                wait_until(lambda: len(d.workers()) == 1, what="the replacement worker")
                self.assertServes(port)
                self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
