"""Shared pieces of the stress tests: the daemon under test, the echo backend, certificates made
with openssl, the daemon's descriptors and memory read from /proc, and the figures each test
prints and records."""
import json
import os
import resource
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import sys
import time
import unittest

# The port helpers are the end-to-end tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qmproc import children_of, process_tree  # noqa: E402
from qmtest import free_port  # noqa: E402
from qmtunnel import client_hello, kill_quietly, listening, receive, wait_until as e2e_wait_until, wait_workers  # noqa: E402

BIN = os.environ.get("QUILLMOOR_BIN", "quillmoor")
STRESS = os.environ.get("QM_STRESS_BIN", "qm_stress")
# "ci" runs every test at a smaller count; "full" at the counts the documentation quotes.
SCALE = os.environ.get("QM_STRESS_SCALE", "full")
RESULTS = os.environ.get("QM_STRESS_RESULTS")  # JSON lines of figures, appended
WAIT = 20  # seconds any single wait may take
# A sanitizer build of the daemon keeps freed memory in quarantine: its memory figures are shown,
# not judged.
MEMORY_JUDGED = not os.environ.get("QM_STRESS_SANITIZED")


def scaled(full, ci):
    return full if SCALE == "full" else ci


def figure(name, **values):
    """Prints one test's figures on a line of their own and records them."""
    text = " ".join("%s=%s" % (k, ("%.3f" % v) if isinstance(v, float) else v) for k, v in values.items())
    print("FIGURE %s: %s" % (name, text), flush=True)
    if RESULTS:
        with open(RESULTS, "a") as f:
            f.write(json.dumps(dict(test=name, scale=SCALE, **values)) + "\n")


def wait_until(predicate, timeout=WAIT, what="condition"):
    """The end-to-end tests' wait, with the longer default that the stress loads need."""
    e2e_wait_until(predicate, timeout=timeout, what=what)


FD_WANTED = 65536  # room for 10,000 connections on both sides of the daemon, and more


def raise_fd_limit():
    """Raises this process's descriptor limit as far as it may go (children inherit it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < FD_WANTED and os.geteuid() == 0:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (FD_WANTED, FD_WANTED))
            return FD_WANTED
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Proc:
    """What /proc tells about a running daemon: its own process and its workers together. It
    only reads; a test signals the daemon through its Popen handle."""

    def __init__(self, pid):
        self.pid = pid

    def pids(self):
        """The daemon and the processes below it, each found as a child of one before it."""
        return process_tree(self.pid)

    def workers(self):
        """The daemon's children, by their parent id."""
        return children_of(self.pid)

    def fds(self):
        return sum(len(os.listdir("/proc/%d/fd" % pid)) for pid in self.pids())

    def pss_kib(self):
        """Proportional set size of the whole tree: pages the workers share with each other and
        with the daemon (the libraries, the loaded certificates) count once, split among them."""
        total = 0
        for pid in self.pids():
            with open("/proc/%d/smaps_rollup" % pid) as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        return total

    def cpu_seconds(self):
        total = 0
        for pid in self.pids():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")


class Certs:
    """A CA and a server certificate for localhost and 127.0.0.1, made with openssl; the server
    key is P-256, or RSA 2048 with rsa=True."""

    def __init__(self, d, rsa=False):
        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

        self.ca = os.path.join(d, "ca.pem")
        ca_key = os.path.join(d, "ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
                "-out", self.ca, "-days", "2", "-subj", "/CN=Stress CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign")
        self.cert, self.key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
        csr, ext = os.path.join(d, "server.csr"), os.path.join(d, "server.ext")
        key_kind = ["rsa:2048"] if rsa else ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
        openssl("req", "-newkey", *key_kind, "-nodes", "-keyout", self.key, "-out", csr, "-subj", "/CN=localhost")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", self.cert,
                "-days", "2", "-extfile", ext)

    def pair(self):
        """A certs entry with the loaded texts, as the daemon child reads them."""
        with open(self.cert) as c, open(self.key) as k:
            return {"cert": self.cert, "key": self.key, "cert_pem": c.read(), "key_pem": k.read()}

    def client_context(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.check_hostname = True
        return ctx


class Daemon:
    """quillmoor --daemon running the given tunnels from a configuration with the PEM texts in it."""

    def __init__(self, workdir, tunnels, nofile=None, cpus=None):
        self.config = os.path.join(workdir, "tunnels.json")
        with open(self.config, "w") as f:
            json.dump({"tunnels": tunnels}, f)
        self.err_path = os.path.join(workdir, "daemon.err")
        self.out_path = os.path.join(workdir, "daemon.out")

        def limits():
            if cpus:
                os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "--mono", "--daemon", "--config", self.config],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, preexec_fn=limits)
        self.info = Proc(self.proc.pid)
        for t in tunnels:
            port = t["listen"]["port"]
            wait_until(lambda: listening(port) or self.proc.poll() is not None, what="port %d" % port)
        wait_workers(self.proc)
        if self.proc.poll() is not None:
            raise AssertionError("daemon ended at start: " + self.stderr().decode(errors="replace"))

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=WAIT):
        """Sends sig; returns (exit code, seconds until the process was gone)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        return code, time.monotonic() - start

    def close(self):
        kill_quietly(self.proc)


class EchoBackend:
    """The qm_stress echo server in a process of its own."""

    def __init__(self, workdir):
        port_file = os.path.join(workdir, "echo.port")
        self.proc = subprocess.Popen([STRESS, "echo", port_file], stdin=subprocess.DEVNULL)
        def written():
            if not os.path.exists(port_file):
                return False
            with open(port_file) as f:
                return f.read().endswith("\n")

        wait_until(written, what="echo port")
        with open(port_file) as f:
            self.port = int(f.read())

    def close(self):
        kill_quietly(self.proc)


class PyBackend:
    """A plain TCP server on loopback that runs handler(conn) per connection in a thread. The
    handler sets the connection's time-out: one that floods a peer that does not read blocks
    in its sends for as long as the test wants that pressure."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.sock.settimeout(0.2)  # so that the accept loop sees close() soon
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.errors = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def reset(conn):
    """Closes with a reset instead of an orderly end."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def run_load(*args, timeout=600):
    """Runs qm_stress with args; returns (exit code, its figures as a dict, the raw line)."""
    proc = subprocess.run([STRESS, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    line = proc.stdout.strip().splitlines()[-1] if proc.stdout.strip() else ""
    values = {}
    for item in line.split():
        if "=" in item:
            k, v = item.split("=", 1)
            values[k] = v
    if "first_error" in line:
        values["first_error"] = line.split("first_error=", 1)[1]
    return proc.returncode, values, line + proc.stderr


def tls_tunnel(listen_port, backend_port, certs, connect=None):
    return {"listen": {"address": "127.0.0.1", "port": listen_port, "certs": [certs.pair()]},
            "connect": dict({"address": "127.0.0.1", "port": backend_port}, **(connect or {}))}


class StressCase(unittest.TestCase):
    """A scratch folder with certificates, an echo backend and one TLS tunnel in front of it."""

    nofile = None
    cpus = None  # the daemon's CPUs, so its worker processes; None: all of the test's

    def setUp(self):
        raise_fd_limit()
        self._scratch = tempfile.TemporaryDirectory(prefix="qm-stress-")
        self.dir = self._scratch.name
        self.certs = Certs(self.dir)
        self.echo = EchoBackend(self.dir)
        self.port = free_port()
        self.daemon = Daemon(self.dir, self.tunnels(), nofile=self.nofile, cpus=self.cpus)

    def warm_up(self, per_worker=8):
        """Connections through every worker process of the daemon, so that what a worker keeps
        after its first connections (its heap, OpenSSL's per-thread state) is there before
        anything is compared. They arrive all at once: a worker busy with a handshake leaves
        the next connection to another, so every worker gets some."""
        count = per_worker * len(self.daemon.info.workers())
        code, _, line = run_load("concurrent", self.port, count, 64, "--tls")
        self.assertEqual(code, 0, line)
        time.sleep(0.2)

    def tunnels(self):
        """The daemon's tunnels; the first listens on self.port in front of the echo backend."""
        return [tls_tunnel(self.port, self.echo.port, self.certs)]

    def tearDown(self):
        self.daemon.close()
        self.echo.close()
        report = self.daemon.stderr()
        self._scratch.cleanup()
        # A sanitizer build of the daemon reports on standard error.
        self.assertNotIn(b"Sanitizer", report, report[-4000:].decode(errors="replace"))

    def tls_client(self, timeout=WAIT):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.certs.client_context().wrap_socket(raw, server_hostname="localhost")

    def echo_once(self, payload=b"ping" * 256, timeout=WAIT):
        """A fresh TLS connection through the tunnel carries payload there and back."""
        with self.tls_client(timeout) as conn:
            conn.sendall(payload)
            return receive(conn, limit=len(payload), timeout=timeout) == payload

    def assertDaemonAlive(self):
        self.assertIsNone(self.daemon.proc.poll(), self.daemon.stderr().decode(errors="replace"))


def main():
    unittest.main(verbosity=2)


__all__ = ["MEMORY_JUDGED", "SCALE", "WAIT", "Certs", "Daemon", "EchoBackend", "Proc", "PyBackend", "StressCase",
           "client_hello", "figure", "free_port", "main", "raise_fd_limit", "receive", "reset", "run_load", "scaled",
           "tls_tunnel", "wait_until"]
