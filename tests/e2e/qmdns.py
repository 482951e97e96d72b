"""A small name server for tests: answers A and AAAA queries from a table, each name after a delay
of its own, and a way to run the daemon with that server as its only one (a mount namespace
with a resolv.conf of the test's own over /etc/resolv.conf)."""
import ctypes
import heapq
import os
import random
import select
import socket
import struct
import subprocess
import threading
import time

TYPE_A, TYPE_AAAA, CLASS_IN = 1, 28, 1
NOERROR, SERVFAIL, NXDOMAIN = 0, 2, 3

CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000


def parse_query(packet):
    """(id, flags, question bytes, name, qtype) of a query, or None for what is not one."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length & 0xC0 or pos + length > len(packet):
            return None  # queries carry no compressed names
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(packet):
        return None
    qtype, _qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return ident, flags, packet[12:pos + 4], ".".join(labels).lower(), qtype


def answer(query, rcode, addresses):
    """The response to a parsed query: its question echoed, one record per address."""
    ident, flags, question, _name, qtype = query
    # QR, the query's RD bit, RA; authoritative for names it says do not exist.
    out_flags = 0x8000 | (flags & 0x0100) | 0x0080 | (0x0400 if rcode == NXDOMAIN else 0) | rcode
    records = b""
    for address in addresses:
        family = socket.AF_INET6 if qtype == TYPE_AAAA else socket.AF_INET
        data = socket.inet_pton(family, address)
        records += struct.pack("!HHHIH", 0xC00C, qtype, CLASS_IN, 60, len(data)) + data
    return struct.pack("!HHHHHH", ident, out_flags, 1, len(addresses), 0, 0) + question + records


class SlowNameServer:
    """A UDP name server on port 53 of a loopback address of its own (127.53.x.y).

    records: name -> {"a": [...], "aaaa": [...], "delay": seconds, "rcode": code}; a name not in
    it gets NXDOMAIN at once. Every query is answered after its name's delay, many at once.
    Queries are recorded as (monotonic time, name, qtype); `peak` is the most A queries that
    were waiting for their answers at one time."""

    def __init__(self, records):
        self.records = {name.lower(): spec for name, spec in records.items()}
        self.queries = []
        self.peak = 0
        self._waiting_a = 0
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        pick = random.SystemRandom()
        for _ in range(100):
            self.address = "127.53.%d.%d" % (pick.randint(0, 255), pick.randint(1, 254))
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise OSError("no free loopback address for the test name server")
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def resolv_conf(self, directory):
        """Writes a resolv.conf naming this server alone; returns its path."""
        path = os.path.join(directory, "resolv.conf")
        with open(path, "w") as f:
            f.write("nameserver %s\n" % self.address)
        return path

    def a_queries(self, name):
        with self._lock:
            return [q for q in self.queries if q[1] == name and q[2] == TYPE_A]

    def _serve(self):
        due = []  # (time, sequence, packet, peer, counted as a waiting A query)
        sequence = 0
        while not self._stop:
            timeout = 0.05 if not due else max(0.0, min(0.05, due[0][0] - time.monotonic()))
            readable, _, _ = select.select([self.sock], [], [], timeout)
            if readable:
                try:
                    packet, peer = self.sock.recvfrom(4096)
                except OSError:
                    return
                query = parse_query(packet)
                if query is not None:
                    name, qtype = query[3], query[4]
                    spec = self.records.get(name)
                    with self._lock:
                        self.queries.append((time.monotonic(), name, qtype))
                        is_a = spec is not None and qtype == TYPE_A
                        if is_a:
                            self._waiting_a += 1
                            self.peak = max(self.peak, self._waiting_a)
                    if spec is None:
                        reply, delay = answer(query, NXDOMAIN, []), 0.0
                    else:
                        rcode = spec.get("rcode", NOERROR)
                        listed = spec.get("a" if qtype == TYPE_A else "aaaa", []) if qtype in (TYPE_A, TYPE_AAAA) else []
                        reply = answer(query, rcode, listed if rcode == NOERROR else [])
                        delay = spec.get("delay", 0.0)
                    sequence += 1
                    heapq.heappush(due, (time.monotonic() + delay, sequence, reply, peer, is_a))
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, reply, peer, is_a = heapq.heappop(due)
                if is_a:
                    with self._lock:
                        self._waiting_a -= 1
                try:
                    self.sock.sendto(reply, peer)
                except OSError:
                    pass  # the asker has gone

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_libc = ctypes.CDLL(None, use_errno=True)


def namespaces_usable():
    """True when this test may give a child a mount namespace of its own (root, and a kernel
    that allows it)."""
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def with_resolv_conf(path, cpu=None):
    """A preexec_fn: the child gets a mount namespace of its own in which path lies over
    /etc/resolv.conf, and, with cpu, runs on that CPU alone (so the daemon has one worker).
    Everything it calls was looked up before the fork."""
    source = path.encode()

    def enter():
        if cpu is not None:
            os.sched_setaffinity(0, [cpu])
        if _libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            raise OSError(ctypes.get_errno(), "mount private")
        if _libc.mount(source, b"/etc/resolv.conf", None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), "mount resolv.conf")
    return enter
