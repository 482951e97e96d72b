"""The daemon's life: the number of worker processes, the graceful stop with and without its
time-out, and the notifications to a service manager."""
import json
import os
import signal
import socket
import unittest

from qmtest import ScratchTestCase, run
from qmtunnel import (Backend, Daemon, connect, echo_handler, echo_once, free_port, listening, notify_socket, receive,
                      refused, tunnel, wait_until)


class WorkerCountTest(ScratchTestCase):
    def test_workers_key_sets_the_number_of_processes(self):
        # Against the rule of one per CPU: a mask of one CPU still gets three when asked.
        cpus = sorted(os.sched_getaffinity(0))
        for count in (1, 3):
            with self.subTest(workers=count), Backend(echo_handler) as backend:
                port = free_port()
                with Daemon(self.dir, [tunnel(port, backend.port)], extra={"workers": count},
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus[:1] if count > 1 else cpus)) as daemon:
                    wait_until(lambda: len(daemon.workers()) == count, what="%d workers" % count)
                    conns = [connect(port) for _ in range(6)]
                    try:
                        for i, conn in enumerate(conns):
                            self.assertEqual(echo_once(conn, b"conn %d" % i), b"conn %d" % i)
                            self.assertIn(daemon.serving(conn), daemon.workers())
                    finally:
                        for conn in conns:
                            conn.close()
                    self.assertEqual(len(daemon.workers()), count)
                    self.assertEqual(daemon.stop(), 0)

    def test_zero_workers_means_one_per_cpu(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], extra={"workers": 0}) as daemon:
                want = len(os.sched_getaffinity(daemon.proc.pid))
                wait_until(lambda: len(daemon.workers()) == want, what="one worker per CPU")
                self.assertEqual(daemon.stop(), 0)


class GracefulStopTest(ScratchTestCase):
    """SIGUSR1: the port refuses at once, open connections run to their end, then "\n" and 0."""

    def start(self, backend, port, listen=None, **extra):
        return Daemon(self.dir, [tunnel(port, backend.port, listen=listen)], extra=dict({"workers": 2}, **extra))

    def test_open_connections_finish_and_the_port_refuses_meanwhile(self):
        # With a connection limit, connections that outlive their accept loop give their places back.
        for listen in (None, {"max-connections": 10}):
            with self.subTest(listen=listen):
                self.open_connections_finish(listen)

    def open_connections_finish(self, listen):
        with Backend(echo_handler) as backend:
            port = free_port()
            with self.start(backend, port, listen) as daemon:
                held = [connect(port) for _ in range(4)]
                for i, conn in enumerate(held):
                    self.assertEqual(echo_once(conn, b"before %d" % i), b"before %d" % i)
                daemon.proc.send_signal(signal.SIGUSR1)
                wait_until(lambda: not listening(port), what="the listening sockets closed")
                self.assertTrue(refused(port))
                for i, conn in enumerate(held):  # still relayed, byte for byte, by the same workers
                    self.assertEqual(echo_once(conn, b"during %d" % i), b"during %d" % i)
                self.assertIsNone(daemon.proc.poll())
                for conn in held[:-1]:
                    conn.close()
                self.assertEqual(echo_once(held[-1], b"last"), b"last")
                self.assertIsNone(daemon.proc.poll())
                held[-1].shutdown(socket.SHUT_WR)
                self.assertEqual(receive(held[-1]), b"")  # the relay ends the stream as usual
                held[-1].close()
                self.assertEqual(daemon.wait(), 0)
                self.assertEqual(daemon.stdout(), b"\n\n")
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_without_connections_the_stop_is_at_once(self):
        for tunnels in (True, False):
            with self.subTest(tunnels=tunnels), Backend(echo_handler) as backend:
                port = free_port()
                daemon = Daemon(self.dir, [tunnel(port, backend.port)] if tunnels else [])
                with daemon:
                    daemon.wait_stderr(b"Start successfully.")  # its signals are blocked by then
                    daemon.proc.send_signal(signal.SIGUSR1)
                    self.assertEqual(daemon.wait(), 0)
                    self.assertEqual(daemon.stdout(), b"\n\n")
                    self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_stop_signals_during_the_drain_end_it_at_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(sig=sig), Backend(echo_handler) as backend:
                port = free_port()
                with self.start(backend, port) as daemon, connect(port) as conn:
                    self.assertEqual(echo_once(conn, b"held"), b"held")
                    daemon.proc.send_signal(signal.SIGUSR1)
                    wait_until(lambda: not listening(port), what="the listening sockets closed")
                    daemon.proc.send_signal(signal.SIGUSR1)  # a second one changes nothing
                    self.assertEqual(echo_once(conn, b"still"), b"still")
                    self.assertEqual(daemon.stop(sig), 0)
                    self.assertEqual(receive(conn), b"")  # dropped with the workers
                    self.assertEqual(daemon.stdout(), b"\n\n")

    def test_drain_timeout_closes_what_is_still_open(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            # Long enough for the ports to close and one exchange to follow on a loaded machine.
            with self.start(backend, port, **{"drain-timeout": 3}) as daemon, connect(port) as conn:
                self.assertEqual(echo_once(conn, b"held"), b"held")
                daemon.proc.send_signal(signal.SIGUSR1)
                wait_until(lambda: not listening(port), what="the listening sockets closed")
                self.assertEqual(echo_once(conn, b"within"), b"within")
                self.assertEqual(daemon.wait(), 0)
                try:
                    self.assertEqual(receive(conn), b"")
                except ConnectionResetError:
                    pass  # the worker ended with bytes unread: closed either way
                self.assertEqual(daemon.stdout(), b"\n\n")
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")


class NotifyTest(ScratchTestCase):
    """The service manager's messages, read from a datagram socket the test binds as a path or in
    the abstract namespace."""

    def notify_socket(self, abstract):
        sock, name = notify_socket(self.dir, abstract)
        self.addCleanup(sock.close)
        return sock, name

    def test_ready_once_listening_and_stopping_when_a_stop_begins(self):
        for abstract in (False, True):
            for sig in (signal.SIGTERM, signal.SIGUSR1):
                with self.subTest(abstract=abstract, sig=sig), Backend(echo_handler) as backend:
                    sock, name = self.notify_socket(abstract)
                    ports = [free_port(), free_port()]
                    daemon = Daemon(self.dir, [tunnel(port, backend.port) for port in ports],
                                    extra={"workers": 2}, env={"NOTIFY_SOCKET": name}, wait_ports=[])
                    with daemon:
                        self.assertEqual(sock.recv(4096), b"READY=1")
                        self.assertTrue(all(listening(port) for port in ports))
                        wait_until(lambda: len(daemon.workers()) == 2, what="the workers")
                        daemon.proc.send_signal(sig)
                        self.assertEqual(sock.recv(4096), b"STOPPING=1")
                        self.assertEqual(daemon.wait(), 0)
                        sock.settimeout(0)
                        self.assertRaises(BlockingIOError, sock.recv, 4096)  # nothing more
                        self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_ready_also_when_some_tunnel_cannot_listen(self):
        with Backend(echo_handler) as backend, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            sock, name = self.notify_socket(False)
            port = free_port()
            tunnels = [tunnel(taken.getsockname()[1], backend.port), tunnel(port, backend.port)]
            with Daemon(self.dir, tunnels, env={"NOTIFY_SOCKET": name}, wait_ports=[]) as daemon:
                self.assertEqual(sock.recv(4096), b"READY=1")
                self.assertTrue(listening(port))
                self.assertIn(b"WARNING: Failed to start tunnel: ", daemon.stderr())

    def test_no_socket_no_message(self):
        """Unset or empty, nothing is sent and nothing said; a socket nobody binds is warned of."""
        missing = os.path.join(self.dir, "nobody-listens")
        cases = [(None, b""), ("", b""),
                 (missing, b"WARNING: Failed to notify the service manager.\n"
                           b"         Error: send to notify socket " + missing.encode() +
                           b": No such file or directory.\n"),
                 ("relative", b"WARNING: Failed to notify the service manager.\n"
                              b"         Error: notify socket relative: neither an absolute path nor @name.\n")]
        for value, warning in cases:
            with self.subTest(value=value), Backend(echo_handler) as backend:
                if value is None and "NOTIFY_SOCKET" in os.environ:
                    self.skipTest("this test runs under a service manager's NOTIFY_SOCKET")
                env = {} if value is None else {"NOTIFY_SOCKET": value}
                port = free_port()
                daemon = Daemon(self.dir, [tunnel(port, backend.port)], env=env)
                with daemon:
                    self.assertEqual(daemon.stop(), 0)
                    self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n" + warning * 2)


# (top-level keys, message)
INVALID = [
    ({"workers": -1}, b'"workers": -1 is not a number of worker processes'),
    ({"workers": 1025}, b'"workers": 1025 is more than 1024 worker processes'),
    ({"drain-timeout": -5}, b'"drain-timeout": -5 is not a number of seconds'),
    ({"drain-timeout": -1, "workers": -1}, b'"drain-timeout": -1 is not a number of seconds'),
]


class TopLevelValuesTest(ScratchTestCase):
    def check(self, extra, tunnels=True):
        config = dict({"tunnels": [tunnel(8443, 9)]} if tunnels else {}, **extra)
        return run(["--check", "--mono", "--config", self.write("c.json", json.dumps(config))])

    def test_invalid_values_stop_a_check_with_exit_code_2(self):
        for extra, message in INVALID:
            for tunnels in (True, False):  # refused also without any tunnel
                with self.subTest(extra=extra, tunnels=tunnels):
                    rc, _, err = self.check(extra, tunnels)
                    self.assertEqual((rc, err), (2, b"ABORTED: Invalid value of " + message + b".\n"))

    def test_valid_values_pass(self):
        for extra in ({"workers": 0}, {"workers": 1024}, {"drain-timeout": 0}, {"drain-timeout": 86400}):
            with self.subTest(extra=extra):
                self.assertEqual(self.check(extra)[::2], (0, b"SUCCESS: Configuration is valid.\n"))

    def test_daemon_child_refuses_them_too(self):
        path = self.write("h.json", json.dumps({"tunnels": [], "workers": -2}))
        rc, out, err = run(["--mono", "--daemon", "--config", path])
        self.assertEqual((rc, err), (2, b'ABORTED: Invalid value of "workers": -2 is not a number of worker '
                                        b'processes.\n'))


if __name__ == "__main__":
    unittest.main()
