"""Helpers for tests that run tunnels: echo backends, a client exchange, a running daemon."""
import signal
import socket
import ssl
import subprocess
import threading
import time

def not_built(returncode, err):
    """True when a foreground run ended the way only the placeholder launcher ends: the real one
    never ends with status 0 and nothing on standard error, since it runs until a signal and
    reports its start first."""
    return returncode == 0 and err == b""


class Backend:
    """An echo service on a loopback port that answers "<tag>:" and what it received."""

    def __init__(self, port, tag, context=None):
        self.tag = tag.encode()
        self.context = context
        self.sock = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            conn.settimeout(10)
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            data = conn.recv(4096)
            conn.sendall(self.tag + b":" + data)
            time.sleep(0.2)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


def tls_server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def exchange(port, message=b"ping", context=None, timeout=10):
    """Sends message to a local tunnel and returns everything that comes back ("" on failure)."""
    received = b""
    deadline = time.monotonic() + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
            conn = context.wrap_socket(raw, server_hostname="localhost") if context else raw
            with conn:
                conn.sendall(message)
                while time.monotonic() < deadline:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    received += chunk
    except (OSError, ssl.SSLError):
        pass
    return received


class Daemon:
    """A running tunnel process, with its standard error collected as it comes."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = b""
        self.out = None
        self._out = []
        # Both pipes are read in threads: a process that keeps one open (a worker the daemon
        # left behind) must not block the test, which waits for them a bounded time only.
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out_reader = threading.Thread(target=lambda: self._out.append(self.proc.stdout.read()), daemon=True)
        self.out_reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err += line

    def wait_started(self, timeout=15):
        """True once the tunnels report their start; False when the process ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if b"Start successfully." in self.err:
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return b"Start successfully." in self.err
            time.sleep(0.05)
        raise AssertionError("no start within %ds: %r" % (timeout, self.err))

    def stop(self):
        """Ends it with SIGTERM (once); returns (exit status, standard output)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.out is None:
            self.out_reader.join(5)
            self.reader.join(5)
            if self.out_reader.is_alive() or self.reader.is_alive():
                raise AssertionError("the daemon's output did not end: something still holds it")
            self.out = self._out[0]
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode, self.out

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.err and time.monotonic() < deadline:
            time.sleep(0.05)
        return text in self.err


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("port %d does not listen" % port)
