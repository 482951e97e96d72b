"""Helpers for tunnel tests: a running daemon, small backends, a TLS client driven through memory
BIOs, certificates made with openssl, the scratch folder of a launcher test and the service
manager's socket."""
import atexit
import json
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

from qmproc import WAIT, adopt_orphans, children_of, end_child, process_tree, signal_child
from qmtest import BIN, ScratchTestCase, free_port


def listener_inodes(port):
    """The inodes of this machine's sockets that listen on the TCP port: a socket bound anew
    has another inode than the one it replaces."""
    found = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        found.add(int(fields[9]))
        except FileNotFoundError:
            pass
    return found


def listening(port):
    """True when some socket of this machine listens on the TCP port."""
    return bool(listener_inodes(port))


def refused(port, host="127.0.0.1"):
    """True when a connection to the port is refused."""
    try:
        socket.create_connection((host, port), timeout=WAIT).close()
        return False
    except ConnectionRefusedError:
        return True


def wait_until(predicate, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def tunnel(listen_port, connect_port, listen=None, connect=None, host="127.0.0.1"):
    """One tunnel record; listen and connect hold extra keys of either side."""
    return {
        "listen": dict({"address": host, "port": listen_port}, **(listen or {})),
        "connect": dict({"address": host, "port": connect_port}, **(connect or {})),
    }


def _address(text, family):
    """(host, port) of an address as /proc/net/tcp shows it: 32-bit words of the address in the
    machine's byte order, then the port, in hex."""
    host, port = text.split(":")
    raw = b"".join(struct.pack("=I", int(host[i:i + 8], 16)) for i in range(0, len(host), 8))
    return socket.inet_ntop(family, raw), int(port, 16)


def tcp_inode(local, remote):
    """The inode of this machine's TCP socket from local to remote ((host, port) pairs), or None."""
    for name, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[9] != "0" and _address(fields[1], family) == local and \
                            _address(fields[2], family) == remote:
                        return int(fields[9])
        except FileNotFoundError:
            pass
    return None


def holds_socket(pid, inode):
    """True when one of pid's descriptors is the socket with that inode."""
    target = "socket:[%d]" % inode
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)) == target:
                return True
        except OSError:
            pass
    return False


def wait_workers(proc, count=None):
    """Waits until a daemon that listens has forked all its workers (count, or one per CPU of its
    mask), so that what a test reads of its process tree does not grow under it."""
    try:
        want = 1 + (count or len(os.sched_getaffinity(proc.pid)))
    except OSError:
        return  # already gone
    wait_until(lambda: len(process_tree(proc.pid)) >= want or proc.poll() is not None, what="worker processes")


class Daemon:
    """quillmoor running the tunnels of a configuration; stdout and stderr go to files."""

    def __init__(self, workdir, tunnels, args=("--daemon",), extra=None, config_path=None, env=None,
                 preexec_fn=None, wait_ports=None):
        config = {"tunnels": tunnels}
        config.update(extra or {})
        self.config_path = config_path or os.path.join(workdir, "tunnels.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.out_path = os.path.join(workdir, "daemon.out")
        self.err_path = os.path.join(workdir, "daemon.err")
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "--mono", *args, "--config", self.config_path],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=full_env,
                                         preexec_fn=preexec_fn)
        ports = wait_ports if wait_ports is not None else [t["listen"]["port"] for t in tunnels]
        for port in ports:
            wait_until(lambda: listening(port) or self.proc.poll() is not None, what="port %d" % port)
        if ports:
            wait_workers(self.proc, config.get("workers"))

    def pids(self):
        """The daemon and its worker processes, each found as a child of one before it."""
        return process_tree(self.proc.pid)

    def workers(self):
        """The daemon's worker processes: its children, by their parent id in /proc."""
        return children_of(self.proc.pid)

    def serving(self, conn):
        """The process of the daemon's tree that holds the daemon's end of conn, a connection
        from this test to one of its tunnels, or None."""
        inode = tcp_inode(conn.getpeername()[:2], conn.getsockname()[:2])
        if inode is None:
            return None
        return next((pid for pid in self.pids() if holds_socket(pid, inode)), None)

    def signal_worker(self, pid, sig):
        """Sends sig to pid only if it is one of the daemon's workers at that moment; returns
        whether it was sent. poll() found the daemon running, and it stays uncollected until
        this test waits for it, so its pid cannot be another process's meanwhile."""
        return self.proc.poll() is None and signal_child(pid, self.proc.pid, sig)

    def fds(self):
        """Open descriptors of the daemon and its workers together."""
        return sum(len(os.listdir("/proc/%d/fd" % pid)) for pid in self.pids())

    def signal_all(self, sig):
        """sig to the daemon, then to each of its workers."""
        self.proc.send_signal(sig)
        for pid in self.workers():
            self.signal_worker(pid, sig)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def wait_stderr(self, text, count=1):
        wait_until(lambda: self.stderr().count(text) >= count, what=repr(text))

    def stop(self, sig=signal.SIGTERM):
        """Sends sig and returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            kill_quietly(self.proc)
            raise

    def wait(self):
        return self.proc.wait(timeout=WAIT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        kill_quietly(self.proc)


class Backend:
    """A TCP (optionally TLS) server on loopback that runs handler(conn) per connection in a
    thread and counts the connections it accepted; port 0 takes a free one."""

    def __init__(self, handler, ssl_context=None, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(128)
        self.sock.settimeout(0.2)  # so that the accept loop sees close() soon
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.ssl_context = ssl_context
        self.accepted = 0
        self.errors = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            conn.settimeout(WAIT)
            if self.ssl_context is not None:
                conn = self.ssl_context.wrap_socket(conn, server_side=True)
            self.handler(conn)
        except Exception as e:  # recorded for the test to look at
            self.errors.append(e)
        finally:
            conn.close()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ipv6_loopback():
    """Whether this host can listen on the IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def echo_handler(conn, timeout=WAIT * 3):
    """Echoes until end of stream, then ends its own sending side; fails with TimeoutError when
    the stream has not ended after timeout seconds. Every read is bounded by conn's time-out."""
    deadline = time.monotonic() + timeout
    while True:
        if time.monotonic() > deadline:
            raise TimeoutError("no end of stream within %g s" % timeout)
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    if isinstance(conn, ssl.SSLSocket):
        conn.unwrap()
    else:
        conn.shutdown(socket.SHUT_WR)


def receive(conn, limit=None, timeout=WAIT * 3):
    """What conn receives until its end of stream, or until limit bytes came; fails with
    TimeoutError when that takes more than timeout seconds. A socket without a time-out of its
    own gets WAIT, so that no single read can block past the deadline for long."""
    if conn.gettimeout() is None:
        conn.settimeout(WAIT)
    deadline = time.monotonic() + timeout
    chunks, size = [], 0
    while limit is None or size < limit:
        if time.monotonic() > deadline:
            raise TimeoutError("no end of stream within %g s" % timeout)
        data = conn.recv(65536 if limit is None else min(65536, limit - size))
        if not data:
            break
        chunks.append(data)
        size += len(data)
    return b"".join(chunks)


def recv_all(conn):
    """Everything conn receives until its end of stream, within the bounds of receive."""
    return receive(conn)


def exchange(conn, payload):
    """Sends payload while reading in parallel, half-closes, returns everything received."""
    got, failed = [], []

    def reader():
        try:
            got.append(recv_all(conn))
        except OSError as e:
            failed.append(e)

    thread = threading.Thread(target=reader)
    thread.start()
    conn.sendall(payload)
    conn.shutdown(socket.SHUT_WR)
    thread.join(WAIT * 3)
    if failed:
        raise failed[0]
    if thread.is_alive() or not got:
        raise AssertionError("no end of stream")
    return got[0]


def echo_once(conn, payload):
    """Sends payload through an echo tunnel and reads its answer, the stream left open."""
    conn.settimeout(WAIT)
    conn.sendall(payload)
    return receive(conn, limit=len(payload), timeout=WAIT)


def connect(port, host="127.0.0.1"):
    conn = socket.create_connection((host, port), timeout=WAIT)
    return conn


class TlsPeer:
    """A TLS client on a raw socket through memory BIOs, so that its close_notify and TCP
    shutdown can be sent while it goes on reading or writing. One thread drives it: an OpenSSL
    connection must never be read and written from two threads at once."""

    def __init__(self, port, ctx):
        self.sock = connect(port)
        self.inb, self.outb = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inb, self.outb, server_hostname="localhost")
        self._retry(self.obj.do_handshake)

    def _flush(self):
        data = self.outb.read()
        if data:
            self.sock.sendall(data)

    def _feed(self):
        data = self.sock.recv(65536)
        if data:
            self.inb.write(data)
        else:
            self.inb.write_eof()

    def _retry(self, op, *args):
        deadline = time.monotonic() + WAIT
        while True:
            if time.monotonic() > deadline:
                raise TimeoutError("TLS operation did not finish")
            try:
                result = op(*args)
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()

    def write(self, data):
        self._retry(self.obj.write, data)

    def close_sending(self):
        """close_notify, then the TCP shutdown, without waiting for the peer's answer."""
        try:
            self.obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()
        self.sock.shutdown(socket.SHUT_WR)

    def read_to_end(self):
        chunks = []
        deadline = time.monotonic() + WAIT * 3
        while True:
            if time.monotonic() > deadline:
                raise TimeoutError("no end of stream")
            try:
                data = self._retry(self.obj.read, 65536)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)

    def pump(self, payload):
        """Sends payload, then close_notify and the TCP shutdown, while reading, all in this
        thread; returns everything read up to the peer's close_notify or end of stream."""
        self.sock.setblocking(False)
        pending, out, chunks = memoryview(payload), b"", []
        notified = shut = done = False
        deadline = time.monotonic() + WAIT * 3
        while not (done and shut):
            if time.monotonic() > deadline:
                raise AssertionError("transfer did not finish")
            if pending and len(out) < 262144:
                pending = pending[self.obj.write(pending[:65536]):]
            elif not pending and not notified:
                try:
                    self.obj.unwrap()
                except ssl.SSLWantReadError:
                    pass
                notified = True
            out += self.outb.read()
            if notified and not out and not shut:
                self.sock.shutdown(socket.SHUT_WR)
                shut = True
            readable, writable, _ = select.select([] if done else [self.sock], [self.sock] if out else [], [], 0.5)
            if writable:
                try:
                    out = out[self.sock.send(out):]
                except BlockingIOError:
                    pass
            if readable:
                data = self.sock.recv(262144)
                if data:
                    self.inb.write(data)
                else:
                    self.inb.write_eof()
                while not done:
                    try:
                        chunk = self.obj.read(262144)
                    except ssl.SSLWantReadError:
                        break
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                        done = True
                        break
                    if not chunk:
                        done = True
                    chunks.append(chunk)
        self.sock.setblocking(True)
        return b"".join(chunks)

    def close(self):
        self.sock.close()


class Certs:
    """A CA, a server certificate for localhost and 127.0.0.1, client certificates of that CA and
    one of a second, unrelated CA; all made with the openssl command in directory d."""

    def __init__(self, d):
        self.dir = d
        self.ca_cert, self.ca_key = self._ca("ca", "Quillmoor Test CA")
        self.other_ca_cert, self.other_ca_key = self._ca("otherca", "Unrelated Test CA")
        self.server_cert, self.server_key = self._leaf("server", "localhost", self.ca_cert, self.ca_key,
                                                       "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1")
        self.client_cert, self.client_key = self._leaf("client", "client", self.ca_cert, self.ca_key)
        self.wrong_client_cert, self.wrong_client_key = self._leaf("wrongclient", "client", self.other_ca_cert,
                                                                   self.other_ca_key)
        self.other_server_cert, self.other_server_key = self._leaf(
            "otherserver", "localhost", self.ca_cert, self.ca_key, "subjectAltName=DNS:localhost,IP:127.0.0.1")

    def path(self, name):
        return os.path.join(self.dir, name)

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def _ca(self, name, cn):
        cert, key = self.path(name + ".pem"), self.path(name + ".key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn,
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign")
        return cert, key

    def _leaf(self, name, cn, ca_cert, ca_key, san=None, subject=None, issuer=False):
        cert, key, csr = self.path(name + ".pem"), self.path(name + ".key"), self.path(name + ".csr")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                      "-out", csr, "-subj", subject or "/CN=" + cn)
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            if issuer:
                f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n")
            else:
                f.write("basicConstraints=CA:FALSE\n")
            if san:
                f.write(san + "\n")
        self._openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                      "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key

    def leaf(self, name, cn, san=None, subject=None, ca=None):
        """A further certificate of the CA (or of ca, a (cert, key) pair), with its subject
        alternative names in openssl's form ("subjectAltName=DNS:a.example,URI:..."); returns
        (cert, key)."""
        ca_cert, ca_key = ca or (self.ca_cert, self.ca_key)
        return self._leaf(name, cn, ca_cert, ca_key, san, subject)

    def intermediate(self, name, cn):
        """An intermediate CA under the CA; returns (cert, key)."""
        return self._leaf(name, cn, self.ca_cert, self.ca_key, issuer=True)

    def read(self, name):
        with open(name) as f:
            return f.read()

    def pair(self, cert, key):
        """A certs entry with the loaded texts, as the daemon child reads them."""
        return {"cert": cert, "key": key, "cert_pem": self.read(cert), "key_pem": self.read(key)}

    def ca_item(self, cert):
        return {"cert": cert, "cert_pem": self.read(cert)}


def notify_socket(directory, abstract=False):
    """A datagram socket for a service manager's messages, bound as a path in directory or as a
    name in the abstract namespace; returns it with the value NOTIFY_SOCKET takes for it."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    unique = "%d-%d" % (os.getpid(), time.monotonic_ns())
    if abstract:
        name = "@quillmoor-test-" + unique
        sock.bind("\0" + name[1:])
    else:
        name = os.path.join(directory, "notify-" + unique)
        sock.bind(name)
    sock.settimeout(WAIT)
    return sock, name


def handoff_files(tmp):
    """The names of the hand-off files that lie in tmp."""
    return [name for name in os.listdir(tmp) if name.startswith("quillmoor-")]


def child_of(tmp):
    """The pid and command line of the daemon child whose hand-off file lay in tmp. Once its
    launcher has ended it is a child of this test (see LauncherScratch), and only a child of this
    test is taken: its worker processes, which carry the same arguments at first, are the
    daemon's. While it starts its command line is its argument list; once it serves it names
    itself after the configuration file it was started from, the one LauncherScratch.config
    writes beside tmp."""
    title = b"quillmoor: daemon " + os.path.join(os.path.dirname(tmp), "quillmoor.json").encode()
    for pid in children_of(os.getpid()):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().rstrip(b"\0").split(b"\0")
        except OSError:
            continue
        started = b"--daemon" in argv and any(a.startswith(tmp.encode() + b"/quillmoor-") for a in argv)
        if started or argv == [title]:
            return pid, [a.decode() for a in argv]
    return None


def status_fields(pid):
    """The fields of /proc/pid/status, each split at its blanks."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


class LauncherScratch(ScratchTestCase):
    """A scratch folder the unprivileged child can reach, with a world-writable TMPDIR in it. The
    test adopts the daemon children that its launchers leave, so that it may end them."""

    def setUp(self):
        super().setUp()
        adopt_orphans()
        os.chmod(self.dir, 0o755)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.children = []

    def tearDown(self):
        # Also a child that a failed test never got to see: it would run on for ever.
        found = child_of(self.tmp)
        for pid in self.children + ([found[0]] if found else []):
            end_child(pid)  # only while it is still this test's child
        super().tearDown()

    def config(self, tunnels, **extra):
        path = os.path.join(self.dir, "quillmoor.json")
        with open(path, "w") as f:
            json.dump(dict({"tunnels": tunnels}, **extra), f)
        os.chmod(path, 0o644)
        return path

    def launch(self, args, argv0=None, cwd=None, preexec_fn=None, executable=BIN):
        """Runs the launcher to its end; stdout and stderr go to files the child inherits."""
        out, err = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.run([argv0 or BIN] + args, executable=executable, cwd=cwd, stdin=subprocess.DEVNULL,
                                  stdout=o, stderr=e, env=dict(os.environ, TMPDIR=self.tmp), timeout=WAIT,
                                  preexec_fn=preexec_fn)
        return proc.returncode, out, err

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()


def client_hello():
    """The first flight of a real TLS client: its ClientHello record, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


_shared_certs = None


def shared_certs():
    """The Certs of this test process: made on first use, removed when the process ends."""
    global _shared_certs, _shared_certs_dir
    if _shared_certs is None:
        _shared_certs_dir = tempfile.TemporaryDirectory(prefix="qm-e2e-certs-")
        atexit.register(_shared_certs_dir.cleanup)
        _shared_certs = Certs(_shared_certs_dir.name)
    return _shared_certs


def kill_quietly(proc):
    """Kills a process this test started and collects it, a bounded time."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=WAIT)


__all__ = ["Daemon", "Backend", "Certs", "echo_handler", "receive", "recv_all", "exchange", "connect", "tunnel",
           "free_port", "listening", "listener_inodes", "refused", "wait_until", "kill_quietly", "shared_certs",
           "client_hello", "notify_socket", "TlsPeer", "LauncherScratch", "child_of", "handoff_files", "status_fields", "WAIT",
           "signal"]
