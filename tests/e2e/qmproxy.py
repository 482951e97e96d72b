"""The PROXY protocol header for tests, written apart from the daemon's code: reading one off a
socket and no byte more, splitting a version 2 header into its fields and TLVs, and making the
headers a balancer sends."""
import socket
import struct

V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def read_header(conn):
    """The raw bytes of the PROXY header at the start of conn, and no byte more."""
    first = recv_exact(conn, 16)
    if first.startswith(V2_SIGNATURE):
        return first + recv_exact(conn, struct.unpack("!H", first[14:16])[0])
    line = first
    while not line.endswith(b"\r\n"):
        if len(line) >= 107:
            raise ValueError("no CRLF in %r" % line)
        line += recv_exact(conn, 1)
    return line


def parse_tlvs(data):
    tlvs = {}
    while data:
        kind, size = data[0], struct.unpack("!H", data[1:3])[0]
        tlvs[kind] = data[3:3 + size]
        data = data[3 + size:]
    return tlvs


def parse_v2(raw):
    """A version 2 header as a dict: command, family, the ends, and its TLVs, with the SSL
    block split into its client flags, verify result and sub-TLVs."""
    assert raw.startswith(V2_SIGNATURE), raw
    command, family = raw[12], raw[13]
    body = raw[16:]
    out = {"command": command, "family": family}
    if family == 0x11:
        src, dst, sport, dport = struct.unpack("!4s4sHH", body[:12])
        out.update(src=socket.inet_ntop(socket.AF_INET, src), dst=socket.inet_ntop(socket.AF_INET, dst))
        rest = body[12:]
    elif family == 0x21:
        src, dst, sport, dport = struct.unpack("!16s16sHH", body[:36])
        out.update(src=socket.inet_ntop(socket.AF_INET6, src), dst=socket.inet_ntop(socket.AF_INET6, dst))
        rest = body[36:]
    else:
        sport = dport = None
        rest = b""
    out.update(sport=sport, dport=dport, tlvs=parse_tlvs(rest))
    if 0x20 in out["tlvs"]:
        block = out["tlvs"][0x20]
        out["ssl"] = {"client": block[0], "verify": struct.unpack("!I", block[1:5])[0],
                      "subs": parse_tlvs(block[5:])}
    return out


def v1_line(src, dst, sport, dport):
    family = "TCP6" if ":" in src else "TCP4"
    return ("PROXY %s %s %s %d %d\r\n" % (family, src, dst, sport, dport)).encode()


def v2_header(src, dst, sport, dport, tlvs=b"", command=0x21):
    if ":" in src:
        block = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
        family = 0x21
    else:
        block = socket.inet_pton(socket.AF_INET, src) + socket.inet_pton(socket.AF_INET, dst)
        family = 0x11
    body = block + struct.pack("!HH", sport, dport) + tlvs
    return V2_SIGNATURE + bytes([command, family]) + struct.pack("!H", len(body)) + body


V2_LOCAL = V2_SIGNATURE + b"\x20\x00\x00\x00"
