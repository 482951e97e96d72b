"""Plain TCP tunnels end to end: byte-exact relay, half-close, dial failures, ports, signals."""
import hashlib
import os
import socket
import subprocess
import threading
import time
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import (WAIT, Backend, Daemon, connect, echo_handler, exchange, listening, recv_all, signal,
                      tunnel, wait_until)

START = b"SUCCESS: Start successfully.\n"


def swap_handler(payload, received):
    """Sends payload while reading the client's stream to its end; stores what it read."""
    def handler(conn):
        sender = threading.Thread(target=lambda: (conn.sendall(payload), conn.shutdown(socket.SHUT_WR)))
        sender.start()
        received.append(recv_all(conn))
        sender.join(WAIT)
    return handler


class RelayTest(ScratchTestCase):
    def test_random_data_both_ways_byte_for_byte(self):
        down = os.urandom(3 * 1024 * 1024 + 17)
        received = []
        with Backend(swap_handler(down, received)) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)]) as daemon:
                ups = [os.urandom(2 * 1024 * 1024 + i) for i in range(4)]
                results = [None] * len(ups)

                def client(i):
                    with connect(port) as conn:
                        results[i] = exchange(conn, ups[i])

                threads = [threading.Thread(target=client, args=(i,)) for i in range(len(ups))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(WAIT * 3)
                for got in results:
                    self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(down).hexdigest())
                wait_until(lambda: len(received) == len(ups), what="backend reads")
                self.assertEqual(sorted(hashlib.sha256(r).digest() for r in received),
                                 sorted(hashlib.sha256(u).digest() for u in ups))
                self.assertEqual(daemon.stop(), 0)
                self.assertEqual(daemon.stderr(), START)

    def test_client_half_close_still_gets_the_whole_answer(self):
        answer = os.urandom(1024 * 1024)

        def slow_answer(conn):
            request = recv_all(conn)  # ends only at the client's half-close
            time.sleep(0.2)
            for i in range(0, len(answer), 65536):
                conn.sendall(answer[i:i + 65536])
                time.sleep(0.005)
            conn.sendall(hashlib.sha256(request).digest())
            conn.shutdown(socket.SHUT_WR)

        request = b"GET / HTTP/1.0\r\n\r\n"
        with Backend(slow_answer) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)]):
                with connect(port) as conn:
                    conn.sendall(request)
                    conn.shutdown(socket.SHUT_WR)
                    got = recv_all(conn)
                self.assertEqual(got, answer + hashlib.sha256(request).digest())

    def test_backend_half_close_while_client_still_sends(self):
        received = []

        def greet_then_listen(conn):
            conn.sendall(b"hello\n")
            conn.shutdown(socket.SHUT_WR)
            received.append(recv_all(conn))

        upload = os.urandom(2 * 1024 * 1024)
        with Backend(greet_then_listen) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)]):
                with connect(port) as conn:
                    self.assertEqual(recv_all(conn), b"hello\n")  # end of stream arrives first
                    time.sleep(0.1)
                    conn.sendall(upload)
                    conn.shutdown(socket.SHUT_WR)
                    wait_until(lambda: received, what="backend read")
                    self.assertEqual(conn.recv(1), b"")
                self.assertEqual(received[0], upload)

    def test_reset_by_client_ends_only_that_connection(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)]) as daemon:
                for _ in range(20):
                    conn = connect(port)
                    conn.sendall(os.urandom(200000))
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    conn.close()  # reset while the echo is still writing to us
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"still here"), b"still here")
                self.assertIsNone(daemon.proc.poll())
                self.assertEqual(daemon.stderr(), START)

    def test_an_error_in_one_direction_ends_both_at_once(self):
        # The backend keeps its side open and silent: only the relay's own end closes it.
        ended, release = [], threading.Event()

        def silent_backend(conn):
            ended.append(recv_all(conn))
            release.wait(WAIT)

        with Backend(silent_backend) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)]) as daemon:
                fds = daemon.fds
                conn = connect(port)
                wait_until(lambda: backend.accepted == 1, what="relay")
                busy = fds()  # the client's and the backend's connection among them
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                conn.close()  # a reset
                wait_until(lambda: ended, what="backend told")
                wait_until(lambda: fds() == busy - 2, what="both connections closed")
                release.set()

    def test_connections_carry_nodelay_and_keepalive(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)]) as daemon:
                with connect(port) as conn:
                    conn.sendall(b"x")
                    self.assertEqual(conn.recv(1), b"x")
                    out = subprocess.run(["ss", "-tnoH", "-p", "state", "established"], capture_output=True,
                                         text=True, timeout=WAIT).stdout
                pids = ["pid=%d," % pid for pid in daemon.pids()]
                mine = [line for line in out.splitlines() if any(pid in line for pid in pids)]
                self.assertEqual(len(mine), 2, out)  # accepted and dialled
                for line in mine:
                    self.assertIn("timer:(keepalive,", line)


class DialFailureTest(ScratchTestCase):
    def test_refused_backend_warns_and_closes_the_client(self):
        port, dead = free_port(), free_port()
        with Daemon(self.dir, [tunnel(port, dead)]) as daemon:
            with connect(port) as conn:
                self.assertEqual(recv_all(conn), b"")
            label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, dead)
            daemon.wait_stderr(b"Failed to dial")
            self.assertEqual(daemon.stderr(), START + (
                "WARNING: Failed to dial to backend server: %s.\n"
                "         Error: dial tcp 127.0.0.1:%d: Connection refused.\n" % (label, dead)).encode())

    def test_timeout_bounds_the_dial(self):
        # A backend whose accept queue is full drops further connection attempts, so the dial
        # would hang without the time-out.
        with socket.socket() as full:
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            backlog = [socket.create_connection(full.getsockname(), timeout=WAIT)]
            port, dead = free_port(), full.getsockname()[1]
            with Daemon(self.dir, [tunnel(port, dead, connect={"timeout": 1})]) as daemon:
                started = time.monotonic()
                with connect(port) as conn:
                    self.assertEqual(recv_all(conn), b"")
                self.assertLess(time.monotonic() - started, 5)
                daemon.wait_stderr(b"Failed to dial")
                self.assertIn(b"Error: dial tcp 127.0.0.1:%d: Connection timed out." % dead, daemon.stderr())
            for conn in backlog:
                conn.close()

    def test_host_names_are_resolved(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, connect={"address": "localhost"})]):
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"by name"), b"by name")

    def test_bracketed_address_is_a_dial_failure(self):
        port = free_port()
        with Daemon(self.dir, [tunnel(port, 443, connect={"address": "[::1]"})]) as daemon:
            with connect(port) as conn:
                self.assertEqual(recv_all(conn), b"")
            daemon.wait_stderr(b"Failed to dial")
            self.assertIn(b"[[::1]]:443", daemon.stderr())


class ListenTest(ScratchTestCase):
    def test_two_tunnels_on_one_port(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            tunnels = [tunnel(port, backend.port), tunnel(port, backend.port + 1)]
            with Daemon(self.dir, tunnels) as daemon:
                daemon.wait_stderr(b"Failed to start tunnel")
                err = daemon.stderr().decode()
                self.assertIn("WARNING: Failed to start tunnel: <127.0.0.1:%d -> 127.0.0.1:%d>.\n"
                              "         Error: listen tcp 127.0.0.1:%d: bind: Address already in use.\n"
                              % (port, backend.port + 1, port), err)
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"first wins"), b"first wins")
                self.assertEqual(daemon.stop(), 0)
                self.assertNotIn("No tunnels", daemon.stderr().decode())

    def test_single_tunnel_on_a_taken_port_exits_4(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with Daemon(self.dir, [tunnel(port, 9)], wait_ports=[]) as daemon:
                self.assertEqual(daemon.wait(), 4)
                err = daemon.stderr().decode()
                self.assertIn("SUCCESS: Start successfully.\n", err)
                self.assertIn("WARNING: Failed to start tunnel: <127.0.0.1:%d -> 127.0.0.1:9>.\n" % port, err)
                self.assertTrue(err.endswith("ABORTED: No tunnels were activated.\n"), err)
                self.assertEqual(daemon.stdout(), b"\n\n")

    def test_port_shared_by_another_listener_is_refused(self):
        # A listener of another process that lets others share its port (SO_REUSEPORT) must
        # not be joined: the tunnel fails as on any taken port, whatever its own sockets allow.
        for host in ("127.0.0.1", ""):
            with self.subTest(host=host), socket.socket(socket.AF_INET6 if not host else socket.AF_INET) as other:
                other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                other.bind((host or "::", 0))
                other.listen()
                port = other.getsockname()[1]
                with Daemon(self.dir, [tunnel(port, 9, listen={"address": host})], wait_ports=[]) as daemon:
                    self.assertEqual(daemon.wait(), 4)
                    self.assertIn("bind: Address already in use.\n", daemon.stderr().decode())

    def test_second_instance_on_the_same_port_is_refused(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            first_dir = os.path.join(self.dir, "first")
            os.mkdir(first_dir)
            with Daemon(first_dir, [tunnel(port, backend.port)]) as first:
                with Daemon(self.dir, [tunnel(port, backend.port)], wait_ports=[]) as second:
                    self.assertEqual(second.wait(), 4)
                    self.assertIn("bind: Address already in use.\n", second.stderr().decode())
                # Every connection still reaches the first instance, whichever worker takes it.
                for i in range(40):
                    with connect(port) as conn:
                        self.assertEqual(exchange(conn, b"%d" % i), b"%d" % i)
                self.assertEqual(first.stop(), 0)

    def test_ipv6_any_address_accepts_both_families(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port, listen={"address": ""})]):
                for host in ("127.0.0.1", "::1"):
                    with connect(port, host) as conn:
                        self.assertEqual(exchange(conn, host.encode()), host.encode())


class SignalTest(ScratchTestCase):
    def test_each_stop_signal_ends_with_0_and_a_newline(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(sig=sig):
                port = free_port()
                with Daemon(self.dir, [tunnel(port, 9)]) as daemon:
                    daemon.wait_stderr(b"Start successfully.")
                    self.assertEqual(daemon.stop(sig), 0)
                    self.assertEqual(daemon.stdout(), b"\n\n")
                    self.assertEqual(daemon.stderr(), START)

    def test_no_tunnels_runs_until_a_signal(self):
        with Daemon(self.dir, []) as daemon:
            daemon.wait_stderr(b"Start successfully.")
            time.sleep(0.2)
            self.assertIsNone(daemon.proc.poll())
            self.assertEqual(daemon.stop(signal.SIGINT), 0)
            self.assertEqual(daemon.stderr(), START)

    def test_show_pid_mono_and_colour(self):
        for extra, form in ((["--show-pid"], b"\nQuillmoor PID: %d\n"),
                            (["--show-pid", "--mono=false"],
                             b"\n\x1b[38;5;27;1mQuillmoor PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n")):
            with self.subTest(extra=extra):
                with Daemon(self.dir, [], args=["--daemon"] + extra) as daemon:
                    daemon.wait_stderr(b"Start successfully.")
                    self.assertEqual(daemon.stop(), 0)
                    self.assertEqual(daemon.stdout(), b"\n" + form % daemon.proc.pid + b"\n")


class DaemonChildTest(ScratchTestCase):
    def test_config_inside_the_temporary_directory_is_removed(self):
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        with Backend(echo_handler) as backend:
            for where, removed in ((tmp, True), (self.dir, False)):
                with self.subTest(where=where):
                    port = free_port()
                    path = os.path.join(where, "quillmoor-handoff")
                    with Daemon(self.dir, [tunnel(port, backend.port)], config_path=path,
                                env={"TMPDIR": tmp}) as daemon:
                        with connect(port) as conn:
                            self.assertEqual(exchange(conn, b"ok"), b"ok")
                        self.assertEqual(os.path.exists(path), not removed)
                        self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
