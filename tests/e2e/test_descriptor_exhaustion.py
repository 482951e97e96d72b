"""A full descriptor table before a worker has served its first connection: the worker must
still serve, and the descriptors of the connections it took must come back."""
import os
import resource
import signal
import time
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import WAIT, Backend, Daemon, connect, echo_handler, exchange, tunnel, wait_until


class FirstConnectionsOnAFullTable(ScratchTestCase):
    def test_worker_serves_after_the_table_was_full_from_the_start(self):
        # One CPU, so one worker, and a table of 40. The daemon and its worker are stopped
        # while 40 clients queue up, so that on waking the worker's first readiness brings a
        # whole batch and the table is full before any connection has been served.
        def limits():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=limits) as daemon:
                daemon.signal_all(signal.SIGSTOP)
                held = [connect(port) for _ in range(40)]
                daemon.signal_all(signal.SIGCONT)
                time.sleep(1)
                for conn in held:
                    conn.close()
                wait_until(lambda: daemon.fds() < 30, what="the held connections' descriptors to come back")
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"served"), b"served")
                self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
