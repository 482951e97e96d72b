"""The daemon's life: the number of worker processes, the graceful stop with and without its
time-out, and the notifications to a service manager."""
import json
import os
import unittest

from qmtest import ScratchTestCase, run
from qmtunnel import WAIT, Backend, Daemon, connect, echo_handler, echo_once, free_port, tunnel, wait_until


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
