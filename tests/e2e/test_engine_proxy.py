"""The PROXY protocol end to end. Sending: the header a backend reads first, byte for byte, for
IPv4 and IPv6 clients, plain and TLS listen sides, plain and TLS backends (the header before the
backend's ServerHello), the TLS facts of a version 2 header, and the addresses a received header
carried passed on. Accepting: valid headers of either version and LOCAL, the carried client in
the access log, the bytes after the header kept, malformed and late headers that close the
connection before any dial. Interoperability with haproxy on both sides."""
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import unittest

from qmproc import WAIT
from qmproxy import V2_LOCAL, V2_SIGNATURE, parse_v2, read_header, v1_line, v2_header
from qmtest import ScratchTestCase, free_port
from qmtunnel import (Backend, Daemon, connect, echo_handler, ipv6_loopback, kill_quietly, listening, receive,
                      shared_certs, tunnel, wait_until)

CERTS = None
PAYLOAD = b"hello through the tunnel\n"


def setUpModule():
    global CERTS
    CERTS = shared_certs()


def server_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERTS.server_cert, CERTS.server_key)
    return ctx


def client_context(cert=False, alpn=None):
    ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
    if cert:
        ctx.load_cert_chain(CERTS.client_cert, CERTS.client_key)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


class HeaderBackend(Backend):
    """Reads the PROXY header off each connection, then (over TLS when tls is set: the
    handshake starts only after the header) echoes until the end of the stream."""

    def __init__(self, tls=False, host="127.0.0.1"):
        self.headers = []
        self.tls = tls
        super().__init__(self._handle, host=host)

    def _handle(self, conn):
        self.headers.append(read_header(conn))
        if not self.tls:
            echo_handler(conn)
            return
        with server_context().wrap_socket(conn, server_side=True) as tls:
            echo_handler(tls)


def echo(conn, payload=PAYLOAD):
    conn.sendall(payload)
    got = receive(conn, limit=len(payload))
    if isinstance(conn, ssl.SSLSocket):
        conn = conn.unwrap()
    conn.shutdown(socket.SHUT_WR)
    return got


def tls_listen(**extra):
    side = {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}
    side.update(extra)
    return side


def verified_listen():
    return tls_listen(**{"client-auth": "optional", "ca": [CERTS.ca_cert], "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]})


def tls_connect():
    return {"tls": True, "server-name": "localhost", "ca": [CERTS.ca_cert], "ca_pem": [CERTS.ca_item(CERTS.ca_cert)]}


def access_records(daemon):
    """The JSON lines of the daemon's access log."""
    out = []
    for line in daemon.stderr().decode("utf-8", "replace").splitlines():
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


def wait_records(daemon, count):
    wait_until(lambda: len(access_records(daemon)) >= count, what="%d access log records" % count)
    return access_records(daemon)


def closed_by_tunnel(conn):
    """Whether the tunnel ends the connection without a byte: a close with the client's bytes
    still unread in its socket reaches the client as a reset."""
    try:
        return receive(conn) == b""
    except ConnectionResetError:
        return True


def shown(host, port):
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


class SendingTest(ScratchTestCase):
    """What a backend behind a connect side with "proxy-protocol" reads first."""

    def run_case(self, version, host="127.0.0.1", listen_tls=False, backend_tls=False, listen=None,
                 client=None):
        """One connection through a tunnel that sends the header; returns the header the backend
        read, the client's own end and the tunnel's port."""
        with HeaderBackend(tls=backend_tls) as backend:
            port = free_port(host)
            connect_side = dict(tls_connect() if backend_tls else {}, **{"proxy-protocol": version})
            listen_side = dict(listen or (tls_listen() if listen_tls else {}))
            t = tunnel(port, backend.port, listen=listen_side, connect=connect_side)
            t["listen"]["address"] = host
            with Daemon(self.dir, [t]) as daemon:
                raw = connect(port, host=host)
                end = raw.getsockname()[:2]
                conn = (client or (lambda s: s))(raw)
                if listen_tls and client is None:
                    conn = client_context().wrap_socket(raw, server_hostname="localhost")
                with conn:
                    self.assertEqual(echo(conn), PAYLOAD)
                wait_until(lambda: backend.headers, what="header at the backend")
                daemon.stop()
            self.assertEqual(backend.errors, [])
            self.assertEqual(backend.accepted, 1)
            return backend.headers[0], end, port

    def test_exact_headers(self):
        """Version 1 and 2 for IPv4 and IPv6 clients, plain and TLS on either side: the header
        names the client's end and the tunnel's, and comes before the backend's handshake."""
        rows = [
            ("v1", "127.0.0.1", False, False),
            ("v2", "127.0.0.1", False, False),
            ("v1", "127.0.0.1", True, False),
            ("v1", "127.0.0.1", False, True),
            ("v2", "127.0.0.1", False, True),
            ("v1", "::1", False, False),
            ("v2", "::1", False, False),
            ("v1", "::1", True, True),
        ]
        for version, host, listen_tls, backend_tls in rows:
            if ":" in host and not ipv6_loopback():
                continue
            with self.subTest(version=version, host=host, listen_tls=listen_tls, backend_tls=backend_tls):
                raw, (chost, cport), port = self.run_case(version, host, listen_tls, backend_tls)
                if version == "v1":
                    self.assertEqual(raw, v1_line(chost, host, cport, port))
                elif listen_tls:
                    self.assertEqual(parse_v2(raw)["src"], chost)
                else:
                    self.assertEqual(raw, v2_header(chost, host, cport, port))

    def test_v2_tls_facts(self):
        """A TLS listen side's version 2 header: ALPN, the server name and the SSL block with the
        client certificate's common name, its flags, verify 0, the version and the cipher."""
        seen = {}

        def client(raw):
            conn = client_context(cert=True, alpn=["h2", "http/1.1"]).wrap_socket(raw, server_hostname="localhost")
            seen["cipher"], seen["version"] = conn.cipher()[0], conn.version()
            return conn

        listen = dict(verified_listen(), custom="nextprotos: h2, http/1.1")
        raw, (chost, cport), port = self.run_case("v2", listen=listen, client=client)
        header = parse_v2(raw)
        self.assertEqual((header["command"], header["family"]), (0x21, 0x11))
        self.assertEqual((header["src"], header["sport"], header["dst"], header["dport"]),
                         (chost, cport, "127.0.0.1", port))
        self.assertEqual(header["tlvs"].get(0x01), b"h2")
        self.assertEqual(header["tlvs"].get(0x02), b"localhost")
        self.assertEqual(header["ssl"]["client"], 0x07)
        self.assertEqual(header["ssl"]["verify"], 0)
        self.assertEqual(header["ssl"]["subs"], {0x21: seen["version"].encode(), 0x22: b"client",
                                                 0x23: seen["cipher"].encode()})

    def test_v2_without_client_certificate(self):
        """No certificate, no protocol: the SSL block says TLS only, with no common name and no
        verified chain, and neither ALPN nor a server name when the client sent none."""
        raw, _, _ = self.run_case("v2", listen_tls=True,
                                  client=lambda raw: client_context().wrap_socket(raw, server_hostname="127.0.0.1"))
        header = parse_v2(raw)
        self.assertEqual(set(header["tlvs"]), {0x20})
        self.assertEqual(header["ssl"]["client"], 0x01)
        self.assertNotEqual(header["ssl"]["verify"], 0)
        self.assertEqual(set(header["ssl"]["subs"]), {0x21, 0x23})

    def test_carried_addresses_passed_on(self):
        """A header the listen side took names the client and destination of the header sent
        on, in the version the connect side speaks; LOCAL keeps the socket's own ends."""
        rows = [
            ("v1 in, v2 out", v1_line("192.0.2.7", "198.51.100.9", 40001, 443), "v2",
             v2_header("192.0.2.7", "198.51.100.9", 40001, 443)),
            ("v2 in, v1 out", v2_header("2001:db8::7", "2001:db8::9", 40002, 8443), "v1",
             v1_line("2001:db8::7", "2001:db8::9", 40002, 8443)),
            ("v2 IPv4 in, v2 out", v2_header("203.0.113.5", "203.0.113.6", 1, 65535), "v2",
             v2_header("203.0.113.5", "203.0.113.6", 1, 65535)),
            ("LOCAL in, v1 out", V2_LOCAL, "v1", None),
        ]
        for name, incoming, version, expected in rows:
            with self.subTest(name):
                def client(raw, incoming=incoming):
                    raw.sendall(incoming)
                    return raw

                raw, (chost, cport), port = self.run_case(version, listen={"proxy-protocol": "any"}, client=client)
                self.assertEqual(raw, expected or v1_line(chost, "127.0.0.1", cport, port))


class AcceptingTest(ScratchTestCase):
    """A listen side with "proxy-protocol": the header read first, the client it names."""

    def daemon(self, backend, mode="any", **listen):
        self.port = free_port()
        side = dict({"proxy-protocol": mode}, **listen)
        return Daemon(self.dir, [tunnel(self.port, backend.port, listen=side)], extra={"access-log": "json"})

    def test_valid_headers(self):
        """Each valid form is taken, with the payload sent in the same segment after it, and the
        access log's client is the carried address (the socket's own for LOCAL and UNKNOWN)."""
        rows = [
            ("v1 TCP4", "v1", v1_line("192.0.2.1", "192.0.2.2", 1234, 443), "192.0.2.1:1234"),
            ("v1 TCP6", "any", v1_line("2001:db8::1", "2001:db8::2", 5678, 443), "[2001:db8::1]:5678"),
            ("v1 UNKNOWN", "v1", b"PROXY UNKNOWN ignored words\r\n", None),
            ("v2 TCP4", "v2", v2_header("198.51.100.3", "198.51.100.4", 65535, 80), "198.51.100.3:65535"),
            ("v2 TCP6 with TLVs", "any", v2_header("2001:db8::3", "::1", 9, 80, tlvs=b"\x04\x00\x04abcd"),
             "[2001:db8::3]:9"),
            ("v2 LOCAL", "v2", V2_LOCAL, None),
        ]
        with Backend(lambda c: c.sendall(receive(c, limit=len(PAYLOAD)))) as backend:
            for name, mode, header, client in rows:
                with self.subTest(name), self.daemon(backend, mode) as daemon:
                    with connect(self.port) as conn:
                        own = shown(*conn.getsockname()[:2])
                        conn.sendall(header + PAYLOAD)
                        self.assertEqual(receive(conn, limit=len(PAYLOAD)), PAYLOAD)
                    record = wait_records(daemon, 1)[0]
                    self.assertEqual(record["client"], client or own)
                    self.assertEqual(record["sent"], len(PAYLOAD))
                    daemon.stop()
            self.assertEqual(backend.errors, [])

    def test_malformed_headers(self):
        """Each closes the connection with no dial, and its record says why."""
        long_v2 = V2_SIGNATURE + b"\x21\x11" + struct.pack("!H", 2049)
        rows = [
            ("not a header", "any", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "PROXY header: not a PROXY protocol header"),
            ("v1 where v2", "v2", v1_line("192.0.2.1", "192.0.2.2", 1, 2),
             "PROXY header: version 1 where version 2 is expected"),
            ("v2 where v1", "v1", v2_header("192.0.2.1", "192.0.2.2", 1, 2),
             "PROXY header: version 2 where version 1 is expected"),
            ("v1 too long", "v1", b"PROXY TCP4 " + b"1" * 120, "PROXY header: v1 line without CRLF in 107 bytes"),
            ("v1 bad address", "v1", b"PROXY TCP4 192.0.2.256 192.0.2.2 1 2\r\n", "PROXY header: bad address in v1 line"),
            ("v1 bad port", "v1", b"PROXY TCP4 192.0.2.1 192.0.2.2 1 65536\r\n", "PROXY header: bad port in v1 line"),
            ("v1 lone LF", "v1", b"PROXY TCP4 192.0.2.1 192.0.2.2 1 2\n", "PROXY header: malformed v1 line"),
            ("v2 too long", "v2", long_v2, "PROXY header: v2 header longer than 2064 bytes"),
            ("v2 bad version", "v2", V2_SIGNATURE + b"\x31\x11\x00\x0c", "PROXY header: unsupported v2 version"),
            ("v2 short block", "v2", V2_SIGNATURE + b"\x21\x21\x00\x0c" + b"\x00" * 12,
             "PROXY header: v2 address block too short for its family"),
            ("v2 broken TLV", "v2", v2_header("192.0.2.1", "192.0.2.2", 1, 2, tlvs=b"\x04\x00\x09ab"),
             "PROXY header: malformed v2 TLV"),
            ("ended early", "any", b"PROXY TCP4 192.0.2.1", "PROXY header: connection closed before the header"),
        ]
        with Backend(lambda c: None) as backend:
            for name, mode, data, reason in rows:
                with self.subTest(name), self.daemon(backend, mode) as daemon:
                    with connect(self.port) as conn:
                        conn.sendall(data)
                        if name == "ended early":
                            conn.shutdown(socket.SHUT_WR)
                        self.assertTrue(closed_by_tunnel(conn))
                    record = wait_records(daemon, 1)[0]
                    self.assertEqual((record["end"], record["error"], record["backend"]), ("proxy-header", reason, ""))
                    daemon.stop()
            self.assertEqual(backend.accepted, 0)

    def test_late_header_times_out(self):
        """Half a header and then nothing: the handshake time-out closes the connection."""
        with Backend(lambda c: None) as backend, self.daemon(backend, "v2", **{"handshake-timeout": 1}) as daemon:
            with connect(self.port) as conn:
                conn.sendall(V2_SIGNATURE[:6])
                self.assertEqual(receive(conn), b"")
            record = wait_records(daemon, 1)[0]
            self.assertEqual((record["end"], record["error"]), ("proxy-header", "timed out"))
            self.assertEqual(backend.accepted, 0)

    def test_one_budget_for_header_and_handshake(self):
        """A header that takes most of the time-out leaves the handshake only the rest of it: the
        connection ends within the one time-out (whole seconds: 3 to 4 s after the accept), not
        a second time-out after the header (5 s or more)."""
        with Backend(lambda c: None) as backend, \
                self.daemon(backend, "v1", **dict(tls_listen(), **{"handshake-timeout": 3})) as daemon:
            with connect(self.port) as conn:
                header = v1_line("192.0.2.1", "192.0.2.2", 1, 2)
                conn.sendall(header[:5])
                threading.Event().wait(2)
                conn.sendall(header[5:])  # whole before the time-out; no ClientHello follows
                self.assertTrue(closed_by_tunnel(conn))
            record = wait_records(daemon, 1)[0]
            self.assertEqual((record["end"], record["client"]), ("handshake-timeout", "192.0.2.1:1"))
            self.assertLess(record["duration_ms"], 4500)
            self.assertEqual(backend.accepted, 0)

    def test_header_and_client_hello_in_one_segment(self):
        """The bytes after the header are the TLS layer's: a ClientHello sent with it completes."""
        with HeaderBackend() as backend:
            self.port = free_port()
            t = tunnel(self.port, backend.port, listen=dict(tls_listen(), **{"proxy-protocol": "v2"}),
                       connect={"proxy-protocol": "v1"})
            with Daemon(self.dir, [t], extra={"access-log": "json"}) as daemon, connect(self.port) as raw:
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
                with self.assertRaises(ssl.SSLWantReadError):
                    tls.do_handshake()
                raw.sendall(v2_header("192.0.2.10", "192.0.2.20", 4000, 443) + outgoing.read())
                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        raw.sendall(outgoing.read())
                        data = raw.recv(65536)
                        self.assertTrue(data, "the tunnel closed during the handshake")
                        incoming.write(data)
                raw.sendall(outgoing.read())
                tls.write(PAYLOAD)
                raw.sendall(outgoing.read())
                got = b""
                while len(got) < len(PAYLOAD):
                    try:
                        got += tls.read(65536)
                    except ssl.SSLWantReadError:
                        data = raw.recv(65536)
                        self.assertTrue(data)
                        incoming.write(data)
                self.assertEqual(got, PAYLOAD)
                raw.close()
                wait_until(lambda: backend.headers, what="header at the backend")
                self.assertEqual(backend.headers[0], v1_line("192.0.2.10", "192.0.2.20", 4000, 443))
                self.assertEqual(wait_records(daemon, 1)[0]["client"], "192.0.2.10:4000")


HAPROXY = shutil.which("haproxy")


@unittest.skipIf(HAPROXY is None, "haproxy is not installed (scripts/setup.sh installs it)")
class HaproxyTest(ScratchTestCase):
    """haproxy as the sender in front of a tunnel and as the receiver behind one."""

    def haproxy(self, text):
        path = self.write("haproxy.cfg", text)
        out = open(os.path.join(self.dir, "haproxy.out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen([HAPROXY, "-db", "-f", path], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        self.addCleanup(kill_quietly, proc)
        return proc

    def haproxy_output(self):
        with open(os.path.join(self.dir, "haproxy.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_listening(self, proc, port):
        def up():
            self.assertIsNone(proc.poll(), self.haproxy_output())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
                return True
            except OSError:
                return False
        wait_until(up, what="haproxy on port %d" % port)

    def test_haproxy_sends_v2(self):
        """haproxy's send-proxy-v2 in front of a listen side that takes version 2: the tunnel logs
        the client haproxy saw, not haproxy."""
        with Backend(lambda c: c.sendall(receive(c, limit=len(PAYLOAD)))) as backend:
            tunnel_port, front = free_port(), free_port()
            t = tunnel(tunnel_port, backend.port, listen={"proxy-protocol": "v2"})
            with Daemon(self.dir, [t], extra={"access-log": "json"}) as daemon:
                proc = self.haproxy("\n".join([
                    "defaults", "  mode tcp", "  timeout connect 5s", "  timeout client 30s", "  timeout server 30s",
                    "frontend f", "  bind 127.0.0.1:%d" % front, "  default_backend b",
                    "backend b", "  server s 127.0.0.1:%d send-proxy-v2" % tunnel_port, ""]))
                self.wait_listening(proc, front)
                with connect(front) as conn:
                    own = shown(*conn.getsockname()[:2])
                    conn.sendall(PAYLOAD)
                    self.assertEqual(receive(conn, limit=len(PAYLOAD)), PAYLOAD)
                wait_until(lambda: any(r["client"] == own for r in access_records(daemon)),
                           what="a record of the carried client")
                # The check connections of wait_listening went through too, each with its own client.
                ours = [r for r in access_records(daemon) if r["client"] == own][0]
                self.assertEqual((ours["end"], ours["sent"]), ("closed", len(PAYLOAD)))

    def test_haproxy_accepts(self):
        """A connect side sending either version to haproxy with accept-proxy: haproxy logs the
        client and the destination the header carried."""
        for version in ("v1", "v2"):
            with self.subTest(version), Backend(lambda c: c.sendall(receive(c, limit=len(PAYLOAD)))) as backend:
                tunnel_port, front = free_port(), free_port()
                proc = self.haproxy("\n".join([
                    "global", "  log stdout format raw local0",
                    "defaults", "  mode tcp", "  log global", "  timeout connect 5s", "  timeout client 30s",
                    "  timeout server 30s",
                    "frontend f", "  bind 127.0.0.1:%d accept-proxy" % front,
                    '  log-format "carried %ci:%cp to %fi:%fp"', "  default_backend b",
                    "backend b", "  server s 127.0.0.1:%d" % backend.port, ""]))
                # Not by connecting: a connection without a header would be one more to log.
                wait_until(lambda: listening(front) or proc.poll() is not None, what="haproxy on port %d" % front)
                self.assertIsNone(proc.poll(), self.haproxy_output())
                t = tunnel(tunnel_port, front, connect={"proxy-protocol": version})
                with Daemon(self.dir, [t]):
                    with connect(tunnel_port) as conn:
                        own = shown(*conn.getsockname()[:2])
                        conn.sendall(PAYLOAD)
                        self.assertEqual(receive(conn, limit=len(PAYLOAD)), PAYLOAD)
                    line = "carried %s to 127.0.0.1:%d" % (own, tunnel_port)
                    wait_until(lambda: line in self.haproxy_output(), what=repr(line))
                proc.terminate()
                proc.wait(timeout=WAIT)


if __name__ == "__main__":
    unittest.main()
