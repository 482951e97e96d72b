"""Worker processes: one per CPU, children of the daemon, carrying every connection; a killed
worker is reported and replaced without touching the others' connections; the workers end
with the daemon, however it ends."""
import os
import signal
import subprocess
import unittest

from qmtest import ScratchTestCase, free_port
from qmtunnel import (WAIT, Backend, Daemon, connect, echo_handler, echo_once, exchange, kill_quietly, listening,
                      tunnel, wait_until)


def on_cpus(count):
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return lambda: os.sched_setaffinity(0, cpus)


def alive(pid):
    """Running, not merely a zombie that nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class WorkerProcessTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("needs two CPUs")

    def workers(self, daemon, count):
        wait_until(lambda: len(daemon.pids()) == count + 1 and len(daemon.workers()) == count,
                   what="%d workers" % count)
        return daemon.workers()

    def test_one_worker_per_cpu_runs_as_the_daemon_and_carries_the_connections(self):
        count = min(3, len(os.sched_getaffinity(0)))
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=on_cpus(count)) as daemon:
                workers = self.workers(daemon, count)
                for pid in workers:
                    with open("/proc/%d/status" % pid) as f:
                        status = dict(line.split(":", 1) for line in f)
                    self.assertEqual(int(status["PPid"]), daemon.proc.pid)
                    self.assertEqual(status["Uid"].split(), [str(os.getuid())] * 4)
                conns = [connect(port) for _ in range(24)]
                try:
                    for i, conn in enumerate(conns):
                        self.assertEqual(echo_once(conn, b"conn %d" % i), b"conn %d" % i)
                        self.assertIn(daemon.serving(conn), workers)  # never the daemon itself
                finally:
                    for conn in conns:
                        conn.close()

    def test_a_killed_worker_is_replaced_and_the_others_keep_their_connections(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=on_cpus(2)) as daemon:
                workers = self.workers(daemon, 2)
                # Connections until two workers hold one each.
                held = {}
                for _ in range(200):
                    conn = connect(port)
                    self.assertEqual(echo_once(conn, b"up"), b"up")
                    pid = daemon.serving(conn)
                    self.assertIn(pid, workers)
                    if pid in held:
                        conn.close()
                    else:
                        held[pid] = conn
                    if len(held) == 2:
                        break
                self.assertEqual(len(held), 2, "every connection went to one worker")
                victim, survivor = list(held)
                self.assertTrue(daemon.signal_worker(victim, signal.SIGKILL))
                daemon.wait_stderr(b"WARNING: Worker process %d ended by signal 9, starting another.\n" % victim)
                self.assertEqual(held[victim].recv(10), b"")  # its connection went with it
                replacement = [pid for pid in self.workers(daemon, 2) if pid != survivor]
                self.assertNotEqual(replacement, [victim])
                self.assertEqual(exchange(held[survivor], b"still here"), b"still here")
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"new"), b"new")
                for conn in held.values():
                    conn.close()
                self.assertIsNone(daemon.proc.poll())

    def test_only_a_worker_is_signalled_as_one(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=on_cpus(2)) as daemon:
                worker = self.workers(daemon, 2)[0]
                other = subprocess.Popen(["sleep", "30"])  # a child of this test, not of the daemon
                try:
                    ended = subprocess.Popen(["true"])
                    ended.wait(WAIT)  # collected: its pid is nobody's now
                    for name, pid in (("this test", os.getpid()), ("the daemon", daemon.proc.pid),
                                      ("another child of the test", other.pid), ("an ended process", ended.pid)):
                        with self.subTest(name):
                            self.assertFalse(daemon.signal_worker(pid, 0))
                    self.assertTrue(daemon.signal_worker(worker, 0))
                finally:
                    kill_quietly(other)

    def test_the_workers_end_with_the_daemon(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how.name), Backend(echo_handler) as backend:
                port = free_port()
                with Daemon(self.dir, [tunnel(port, backend.port)], preexec_fn=on_cpus(2)) as daemon:
                    workers = self.workers(daemon, 2)
                    code = daemon.stop(how)
                    if how == signal.SIGTERM:
                        # Stopped and waited for before the daemon ends: the port is free at once.
                        self.assertEqual(code, 0)
                        self.assertEqual([pid for pid in workers if alive(pid)], [])
                        self.assertFalse(listening(port))
                    else:
                        wait_until(lambda: not any(alive(pid) for pid in workers), what="workers gone")
                        wait_until(lambda: not listening(port), what="port free")


if __name__ == "__main__":
    unittest.main()
