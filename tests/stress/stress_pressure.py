"""Pressure on the daemon's resources: connections that never send, a full descriptor table,
peers that stop reading, and a terminate signal in the middle of full load."""
import signal
import socket
import statistics
import subprocess
import threading
import time

from stresslib import (MEMORY_JUDGED, STRESS, WAIT, PyBackend, StressCase, figure, free_port, main, scaled,
                       tls_tunnel, wait_until)


def latencies(case, count):
    """Seconds of count TLS round trips, each on a fresh connection."""
    out = []
    for _ in range(count):
        start = time.monotonic()
        case.assertTrue(case.echo_once(b"x" * 1024))
        out.append(time.monotonic() - start)
    return out


class IdleConnections(StressCase):
    def test_silent_connections_do_not_slow_others(self):
        count = scaled(1000, 300)
        self.warm_up()
        before = latencies(self, 100)
        silent = [socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) for _ in range(count)]
        time.sleep(0.5)
        during = latencies(self, 100)
        self.assertDaemonAlive()
        for s in silent:
            s.close()
        figure("idle_connections", silent=count, median_ms_before=round(statistics.median(before) * 1e3, 2),
               median_ms_during=round(statistics.median(during) * 1e3, 2),
               p99_ms_during=round(sorted(during)[98] * 1e3, 2))
        self.assertLess(max(during), 5.0)  # served, not merely eventually


class DescriptorLimit(StressCase):
    nofile = 256
    cpus = 2  # each worker has a table of its own: two of them, so that the flood fills both

    def test_backs_off_keeps_its_connections_and_accepts_again(self):
        self.warm_up(16)
        kept = [self.tls_client() for _ in range(10)]
        # Connections beyond the tables wait in the listen queue; the daemon fails to accept or
        # to dial and must neither spin nor drop the connections it has. Each one waiting for
        # its handshake holds one descriptor of a worker.
        flood = []
        for _ in range(self.cpus * (self.nofile + 100)):
            try:
                flood.append(socket.create_connection(("127.0.0.1", self.port), timeout=WAIT))
            except OSError:
                break
        wait_until(lambda: b"Too many open files" in self.daemon.stderr(), what="the descriptor table to fill")
        cpu_start, wall_start = self.daemon.info.cpu_seconds(), time.monotonic()
        time.sleep(3)
        cpu = self.daemon.info.cpu_seconds() - cpu_start
        wall = time.monotonic() - wall_start
        for i, conn in enumerate(kept):
            payload = b"kept %d" % i
            conn.sendall(payload)
            self.assertEqual(conn.recv(100), payload)
        for s in flood:
            s.close()
        start = time.monotonic()
        wait_until(lambda: self.echo_once(timeout=2), timeout=WAIT, what="a new connection to be served")
        recovered = time.monotonic() - start
        for conn in kept:
            conn.close()
        figure("descriptor_limit", nofile=self.nofile, flood=len(flood), kept_connections=len(kept),
               cpu_share_while_full=round(cpu / wall, 3), seconds_to_serve_again=round(recovered, 3),
               warnings=self.daemon.stderr().count(b"Too many open files"))
        self.assertLess(cpu / wall, 0.5, "the daemon spins on a full descriptor table")
        self.assertDaemonAlive()


# Seconds a sender may stay blocked on a peer that does not read: longer than the two stalls
# that SlowReader waits for (60 s at most each), so the pressure lasts the whole test.
HOLD = 180


def flood_source(conn, counter):
    """Sends for as long as the peer takes it, and gives up after HOLD seconds without progress."""
    conn.settimeout(HOLD)
    chunk = b"\x5a" * 65536
    while True:
        conn.sendall(chunk)
        counter[0] += len(chunk)


class SlowReader(StressCase):
    def tunnels(self):
        self.sent = [0]
        self.source = PyBackend(lambda conn: flood_source(conn, self.sent))
        self.source_port = free_port()
        return super().tunnels() + [tls_tunnel(self.source_port, self.source.port, self.certs)]

    def tearDown(self):
        self.source.close()
        super().tearDown()

    def stalled(self, read_sent):
        """Waits until the byte count stops growing for a second; returns it."""
        last, since = read_sent(), time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = read_sent()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since > 1.0:
                return now
        raise AssertionError("the sender never stalled: the daemon buffers without bound")

    def test_memory_stays_bounded_both_ways(self):
        count = scaled(20, 5)
        self.warm_up()
        pss_before = self.daemon.info.pss_kib()
        # Backend to client: the clients never read.
        readers = []
        for _ in range(count):
            raw = socket.create_connection(("127.0.0.1", self.source_port), timeout=WAIT)
            readers.append(self.certs.client_context().wrap_socket(raw, server_hostname="localhost"))
        backend_sent = self.stalled(lambda: self.sent[0])
        # Client to backend: the echo backend writes back, these clients never read its answers,
        # so the backend stops reading and the clients' sends stall too.
        writers, client_sent = [], [0]
        lock = threading.Lock()

        def push(conn):
            chunk = b"\xa5" * 16384
            try:
                while True:
                    conn.sendall(chunk)
                    with lock:
                        client_sent[0] += len(chunk)
            except OSError:
                pass

        for _ in range(count):
            conn = self.tls_client()
            conn.settimeout(HOLD)
            writers.append(conn)
            threading.Thread(target=push, args=(conn,), daemon=True).start()
        self.stalled(lambda: client_sent[0])
        pss_after = self.daemon.info.pss_kib()
        growth = pss_after - pss_before
        per_connection = growth / (2 * count)
        figure("slow_reader", connections=2 * count, backend_sent_mib=round(backend_sent / 2**20, 1),
               client_sent_mib=round(client_sent[0] / 2**20, 1), pss_growth_kib=growth,
               pss_growth_per_connection_kib=round(per_connection, 1))
        # Two 32 KiB copy buffers and the TLS layer's records per connection, nothing that grows
        # with the bytes offered.
        if MEMORY_JUDGED:
            self.assertLess(per_connection, 512)
        self.assertTrue(self.echo_once(), "others are served")
        for c in readers + writers:
            c.close()


class TerminateUnderLoad(StressCase):
    def test_exit_code_0_within_a_second(self):
        count = scaled(2000, 200)
        load = subprocess.Popen([STRESS, "concurrent", str(self.port), str(count), str(64 * 2**20), "--tls"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            info = self.daemon.info
            # Every connection up and data flowing.
            wait_until(lambda: info.fds() > 2 * count, timeout=120, what="the load to build up")
            cpu0 = info.cpu_seconds()
            time.sleep(1)
            busy = info.cpu_seconds() - cpu0
            code, seconds = self.daemon.stop(signal.SIGTERM)
        finally:
            load.kill()
            load.wait(timeout=WAIT)
        figure("terminate_under_load", connections=count, daemon_cores_busy=round(busy, 2), exit_code=code,
               seconds_to_exit=round(seconds, 3))
        self.assertEqual(code, 0)
        self.assertLess(seconds, 1.0)


if __name__ == "__main__":
    main()
