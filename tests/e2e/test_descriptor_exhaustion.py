"""A full descriptor table before a worker thread has served its first connection: the worker
must still serve, and the descriptors of the connections it took must come back."""
import os
import resource
import signal
import time
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import WAIT, Backend, Daemon, connect, echo_handler, exchange, tunnel, wait_until


class FirstConnectionsOnAFullTable(ScratchTestCase):
    def test_worker_serves_after_the_table_was_full_from_the_start(self):
        # One CPU, so one worker, and a table of 40. The daemon is stopped while 40 clients
        # queue up, so that on waking the control thread accepts a whole batch before the
        # worker has run at all: the worker's own poll descriptors then find no room.
        def limits():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=limits) as daemon:
                daemon.proc.send_signal(signal.SIGSTOP)
                held = [connect(port) for _ in range(40)]
                daemon.proc.send_signal(signal.SIGCONT)
                time.sleep(1)
                for conn in held:
                    conn.close()
                fds = "/proc/%d/fd" % daemon.proc.pid
                wait_until(lambda: len(os.listdir(fds)) < 20, what="the held connections' descriptors to come back")
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"served"), b"served")
                self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
