"""Backend names looked up through a slow test name server: look-ups of one worker run at once,
end with the dial time-out, are bounded in number, report what the system resolver reported and
give the addresses in the system resolver's order. The daemon runs in a mount namespace of its
own with a resolv.conf that names the test server alone."""
import os
import select
import socket
import subprocess
import threading
import time
import unittest

from qmdns import SERVFAIL, SlowNameServer, namespaces_usable, with_resolv_conf
from qmtest import ScratchTestCase, free_port
from qmtunnel import WAIT, Backend, Daemon, connect, echo_handler, exchange, recv_all, tunnel, wait_until

START = b"SUCCESS: Start successfully.\n"
ZONE = "quillmoor.test"


def one_cpu():
    return min(os.sched_getaffinity(0))


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(namespaces_usable(), "needs root and mount namespaces")
class LookupTest(ScratchTestCase):
    def daemon(self, server, tunnels):
        """The daemon with one worker, looking names up at server alone."""
        return Daemon(self.dir, tunnels, preexec_fn=with_resolv_conf(server.resolv_conf(self.dir), one_cpu()))

    def test_lookups_of_one_worker_run_at_once(self):
        # Eight clients at once through one worker, to a name whose answer takes 1.5 s. One
        # look-up at a time would take 12 s; at once, about 1.5 s. The bound of 4 delays leaves
        # room for a loaded machine and still fails when the look-ups queue up; the server's
        # peak of waiting queries shows the overlap itself.
        delay, count = 1.5, 8
        with SlowNameServer({"slow." + ZONE: {"a": ["127.0.0.1"], "delay": delay}}) as server, \
                Backend(echo_handler) as backend:
            port = free_port()
            with self.daemon(server, [tunnel(port, backend.port, connect={"address": "slow." + ZONE})]) as daemon:
                results = [None] * count

                def client(i):
                    with connect(port) as conn:
                        results[i] = exchange(conn, b"client %d" % i)

                started = time.monotonic()
                threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(WAIT * 2)
                elapsed = time.monotonic() - started
                self.assertEqual(results, [b"client %d" % i for i in range(count)])
                self.assertLess(elapsed, 4 * delay)
                self.assertGreater(server.peak, 1)
                self.assertEqual(len(server.a_queries("slow." + ZONE)), count)
                self.assertEqual(daemon.stderr(), START)

    def test_dial_time_out_ends_the_lookup(self):
        # The answer would come after 5 s; the dial gives up after 1 s and its look-up with it:
        # the worker's descriptors are back to what they were long before the answer is due,
        # and the next look-up is served.
        records = {"stalled." + ZONE: {"a": ["127.0.0.1"], "delay": 5},
                   "prompt." + ZONE: {"a": ["127.0.0.1"]}}
        with SlowNameServer(records) as server, Backend(echo_handler) as backend:
            cut, served = free_port(), free_port()
            tunnels = [tunnel(cut, backend.port, connect={"address": "stalled." + ZONE, "timeout": 1}),
                       tunnel(served, backend.port, connect={"address": "prompt." + ZONE})]
            with self.daemon(server, tunnels) as daemon:
                before = daemon.fds()
                started = time.monotonic()
                with connect(cut) as conn:
                    self.assertEqual(recv_all(conn), b"")
                self.assertLess(time.monotonic() - started, 4)
                daemon.wait_stderr(b"Failed to dial")
                self.assertEqual(daemon.stderr(), START + (
                    "WARNING: Failed to dial to backend server: <127.0.0.1:%d -> stalled.%s:%d>.\n"
                    "         Error: dial tcp stalled.%s:%d: Connection timed out.\n"
                    % (cut, ZONE, backend.port, ZONE, backend.port)).encode())
                self.assertEqual(len(server.a_queries("stalled." + ZONE)), 1)
                wait_until(lambda: daemon.fds() == before, timeout=2.5, what="the look-up's sockets to close")
                with connect(served) as conn:
                    self.assertEqual(exchange(conn, b"after the cut"), b"after the cut")
                self.assertEqual(daemon.stop(), 0)  # a sanitizer build checks the worker for leaks

    def test_failed_lookups_report_what_the_system_resolver_reported(self):
        cases = [  # name, its record (None: the server does not know it), reason
            ("missing." + ZONE, None, "Host not found (authoritative)"),
            ("empty." + ZONE, {}, "Host not found (authoritative)"),
            ("broken." + ZONE, {"rcode": SERVFAIL}, "Host not found (non-authoritative), try again later"),
        ]
        records = {name: spec for name, spec, _ in cases if spec is not None}
        with SlowNameServer(records) as server:
            ports = [free_port() for _ in cases]
            tunnels = [tunnel(port, 443, connect={"address": name}) for port, (name, _, _) in zip(ports, cases)]
            with self.daemon(server, tunnels) as daemon:
                for number, (port, (name, _, reason)) in enumerate(zip(ports, cases), 1):
                    with self.subTest(name=name):
                        with connect(port) as conn:
                            self.assertEqual(recv_all(conn), b"")
                        daemon.wait_stderr(b"Failed to dial", number)
                        self.assertIn(("WARNING: Failed to dial to backend server: <127.0.0.1:%d -> %s:443>.\n"
                                       "         Error: dial tcp %s:443: lookup %s: %s.\n"
                                       % (port, name, name, name, reason)).encode(), daemon.stderr())

    def test_every_address_is_tried_families_in_the_system_resolvers_order(self):
        # One listener on each address of the name, all on one port: the first address in the
        # daemon's order takes the connection; closing it, then the next, shows the whole order.
        # IPv6 and IPv4 come in the order getaddrinfo gives; among IPv4 addresses the name
        # server's order stands (glibc alone sorts them by common prefix with the source).
        name = "both." + ZONE
        with SlowNameServer({name: {"a": ["127.0.0.2", "127.0.0.1"], "aaaa": ["::1"]}}) as server:
            probe = subprocess.run(
                ["python3", "-c", "import socket, sys\nfor a in socket.getaddrinfo(sys.argv[1], 9, 0, "
                 "socket.SOCK_STREAM): print(a[4][0])", name],
                preexec_fn=with_resolv_conf(server.resolv_conf(self.dir)), capture_output=True, text=True,
                timeout=WAIT)
            system = probe.stdout.split()
            self.assertEqual(sorted(system), ["127.0.0.1", "127.0.0.2", "::1"], probe.stderr)
            # Without IPv6 loopback (some containers) the dial to ::1 fails and the next is tried.
            system = [a for a in system if ipv6_loopback() or ":" not in a]
            listeners, backend_port = self.listeners_on_one_port(system)
            port = free_port()
            tried = []
            try:
                with self.daemon(server, [tunnel(port, backend_port, connect={"address": name})]):
                    for _ in system:
                        with connect(port):
                            ready, _, _ = select.select(list(listeners.values()), [], [], WAIT)
                            self.assertEqual(len(ready), 1, "one connection reaches one listener")
                            address = next(a for a, sock in listeners.items() if sock is ready[0])
                            tried.append(address)
                            listeners.pop(address).close()
            finally:
                for sock in listeners.values():
                    sock.close()
            self.assertEqual(sorted(tried), sorted(system))
            self.assertEqual([":" in a for a in tried], [":" in a for a in system])
            self.assertEqual([a for a in tried if ":" not in a], ["127.0.0.2", "127.0.0.1"])

    def listeners_on_one_port(self, addresses):
        """A listening socket on each address, all with one port; returns them by address and
        the port."""
        for _ in range(50):
            port = free_port()
            listeners = {}
            try:
                for address in addresses:
                    sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
                    listeners[address] = sock
                    sock.bind((address, port))
                    sock.listen(8)
                return listeners, port
            except OSError:
                for sock in listeners.values():
                    sock.close()
        self.fail("no port free on every address")

    def test_lookups_beyond_the_bound_fail_at_once(self):
        # 256 look-ups wait for their answers in the one worker; the next dial fails at once.
        # When the dials give up, their look-ups no longer count: a new one is served.
        bound = 256
        records = {"stalled." + ZONE: {"a": ["127.0.0.1"], "delay": 8},
                   "prompt." + ZONE: {"a": ["127.0.0.1"]}}
        with SlowNameServer(records) as server, Backend(echo_handler) as backend:
            held_port, over_port, served_port = free_port(), free_port(), free_port()
            tunnels = [tunnel(held_port, backend.port, connect={"address": "stalled." + ZONE, "timeout": 3}),
                       tunnel(over_port, backend.port, connect={"address": "prompt." + ZONE}),
                       tunnel(served_port, backend.port, connect={"address": "prompt." + ZONE})]
            with self.daemon(server, tunnels) as daemon:
                held = []
                try:
                    for _ in range(bound):
                        held.append(connect(held_port))
                    wait_until(lambda: len(server.a_queries("stalled." + ZONE)) >= bound, what="the held look-ups")
                    with connect(over_port) as conn:
                        self.assertEqual(recv_all(conn), b"")
                    self.assertIn(("WARNING: Failed to dial to backend server: <127.0.0.1:%d -> prompt.%s:%d>.\n"
                                   "         Error: dial tcp prompt.%s:%d: lookup prompt.%s: Too many look-ups "
                                   "in flight (at most 256 per worker).\n"
                                   % (over_port, ZONE, backend.port, ZONE, backend.port, ZONE)).encode(),
                                  daemon.stderr())
                    self.assertEqual(server.a_queries("prompt." + ZONE), [])
                    for conn in held:
                        self.assertEqual(recv_all(conn), b"")  # cut by the dial time-out
                finally:
                    for conn in held:
                        conn.close()
                with connect(served_port) as conn:
                    self.assertEqual(exchange(conn, b"below the bound"), b"below the bound")
                self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
