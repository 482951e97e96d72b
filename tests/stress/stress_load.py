"""Load through one TLS tunnel: many concurrent connections carrying data both ways, and many
short connections in a row after which the daemon's descriptors and memory are back."""
import gc
import time

from stresslib import MEMORY_JUDGED, StressCase, figure, main, raise_fd_limit, run_load, scaled, wait_until

# Memory the daemon may keep after the short-connection run, over its level before it: each
# worker's allocator keeps freed pages of its heap, and OpenSSL its caches.
PSS_TOLERANCE_KIB = 16 * 1024


class Concurrent(StressCase):
    def test_concurrent_tls_connections_all_byte_exact(self):
        # Each connection costs the daemon two descriptors; without the rights to raise the
        # limit the count is what it allows.
        count = min(scaled(10000, 1000), (raise_fd_limit() - 256) // 2)
        size = 16384
        code, got, line = run_load("concurrent", self.port, count, size, "--tls", timeout=900)
        figure("concurrent", connections=count, bytes_each_way=size, established=got.get("established"),
               done=got.get("done"), failed=got.get("failed"), mismatched=got.get("mismatched"),
               setup_seconds=float(got.get("setup_seconds", 0)), seconds=float(got.get("seconds", 0)),
               daemon_pss_mib=round(self.daemon.info.pss_kib() / 1024, 1))
        self.assertEqual(code, 0, line)
        self.assertEqual(int(got["established"]), count, line)
        self.assertEqual(int(got["done"]), count, line)
        self.assertEqual(int(got["mismatched"]), 0, line)
        self.assertDaemonAlive()


class ShortConnections(StressCase):
    def test_descriptors_and_memory_come_back(self):
        count = scaled(100000, 5000)
        info = self.daemon.info
        # A warm-up run first, so that every worker's heap and caches exist before the baseline.
        self.warm_up()
        code, _, line = run_load("sequential", self.port, 1000, 64, "--tls", "--parallel", 4)
        self.assertEqual(code, 0, line)
        time.sleep(0.5)
        fds_before, pss_before = info.fds(), info.pss_kib()
        code, got, line = run_load("sequential", self.port, count, 64, "--tls", "--parallel", 4, timeout=3000)
        self.assertEqual(code, 0, line)
        # Connections end a moment after the client's close; give the daemon that moment.
        wait_until(lambda: info.fds() <= fds_before, timeout=30, what="descriptors back")
        time.sleep(1)
        fds_after, pss_after = info.fds(), info.pss_kib()
        figure("short_connections", connections=count, done=got.get("done"), failed=got.get("failed"),
               rate_per_s=got.get("rate"), seconds=float(got["seconds"]), fds_before=fds_before,
               fds_after=fds_after, pss_before_kib=pss_before, pss_after_kib=pss_after,
               pss_growth_kib=pss_after - pss_before, pss_tolerance_kib=PSS_TOLERANCE_KIB)
        self.assertEqual(fds_after, fds_before)
        if MEMORY_JUDGED:
            self.assertLessEqual(pss_after - pss_before, PSS_TOLERANCE_KIB)
        self.assertDaemonAlive()


if __name__ == "__main__":
    main()
