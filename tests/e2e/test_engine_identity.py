"""Client identity rules and trust anchors end to end: TLS tunnels whose listen side admits only
the certificates its allow rules name (the library's alert for a failed verification for the
rest, before any backend dial),
CA files holding an intermediate or a peer's own certificate, and the rule combinations that
--check refuses."""
import json
import ssl
import time
import unittest

from qmtest import ScratchTestCase, free_port, run
from qmtunnel import WAIT, Backend, connect, Daemon, echo_handler, exchange, shared_certs, tunnel

CERTS = None
IDS = {}


def setUpModule():
    global CERTS
    CERTS = shared_certs()
    IDS["alice"] = CERTS.leaf("alice", "alice", subject="/CN=alice/OU=eng",
                              san="subjectAltName=DNS:a.example.com,URI:spiffe://example.org/ns/prod/sa/web,"
                                  "email:alice@example.com")
    IDS["bob"] = CERTS.leaf("bob", "bob", subject="/CN=bob/OU=ops", san="subjectAltName=DNS:a.b.example.com")
    # A common name that looks like a host, and no alternative names at all.
    IDS["hostcn"] = CERTS.leaf("hostcn", "a.example.com")
    IDS["none"] = (None, None)
    IDS["stranger"] = (CERTS.wrong_client_cert, CERTS.wrong_client_key)


def ca_of(*certs):
    return {"ca": list(certs), "ca_pem": [CERTS.ca_item(c) for c in certs]}


def tls_listen(**extra):
    side = {"certs": [CERTS.pair(CERTS.server_cert, CERTS.server_key)]}
    side.update(extra)
    return side


def client_context(cert=None, key=None, version=None):
    ctx = ssl.create_default_context(cafile=CERTS.ca_cert)
    if cert:
        ctx.load_cert_chain(cert, key)
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


def attempt(port, ctx):
    """"relayed" when bytes go through, else the reason of the TLS error (under TLS 1.3 it comes
    with the first read: the client's handshake completes before the server has judged it)."""
    try:
        with ctx.wrap_socket(connect(port), server_hostname="localhost") as conn:
            conn.sendall(b"ping")
            return "relayed" if conn.recv(4) == b"ping" else "nothing"
    except ssl.SSLError as e:
        return e.reason
    except ConnectionError as e:
        return type(e).__name__


DENIED = "denied"  # stands for refusal() in the table
UNKNOWN_CA = "TLSV1_ALERT_UNKNOWN_CA"
RELAYED = "relayed"

# (client-auth, allow rules, outcome for alice, bob, hostcn, no certificate, a client of another CA)
RULES = [
    ("required", {"cn": ["carol", "alice"]}, (RELAYED, DENIED, DENIED, DENIED, UNKNOWN_CA)),
    ("required", {"ou": ["ops"]}, (DENIED, RELAYED, DENIED, DENIED, UNKNOWN_CA)),
    ("required", {"dns": ["*.EXAMPLE.com"]}, (RELAYED, DENIED, DENIED, DENIED, UNKNOWN_CA)),
    ("required", {"dns": ["a.example.com"]}, (RELAYED, DENIED, DENIED, DENIED, UNKNOWN_CA)),
    ("optional", {"uri": ["spiffe://example.org/ns/prod/sa/web"]}, (RELAYED, DENIED, DENIED, DENIED, UNKNOWN_CA)),
    ("optional", {"email": ["alice@example.com"], "cn": ["bob"]}, (RELAYED, RELAYED, DENIED, DENIED, UNKNOWN_CA)),
    ("optional", {}, (RELAYED, RELAYED, RELAYED, DENIED, UNKNOWN_CA)),
    ("required", {"dns": []}, (DENIED, DENIED, DENIED, DENIED, UNKNOWN_CA)),
]
CLIENTS = ["alice", "bob", "hostcn", "none", "stranger"]


def refusal(client, version=ssl.TLSVersion.TLSv1_3):
    """The alert that a client the rules refuse reads: bad_certificate, the library's alert for a
    rejected certificate; a client without a certificate is refused by the library itself, with
    handshake_failure, or certificate_required under TLS 1.3."""
    if client != "none":
        return "SSLV3_ALERT_BAD_CERTIFICATE"
    if version == ssl.TLSVersion.TLSv1_3:
        return "TLSV13_ALERT_CERTIFICATE_REQUIRED"
    return "SSLV3_ALERT_HANDSHAKE_FAILURE"


class IdentityRulesTest(ScratchTestCase):
    def test_rules_table_under_both_versions(self):
        backends = [Backend(echo_handler) for _ in RULES]
        try:
            ports = [free_port() for _ in RULES]
            tunnels = [tunnel(p, b.port, listen=tls_listen(**dict(ca_of(CERTS.ca_cert), **{"client-auth": auth,
                                                                                           "allow": allow})))
                       for p, b, (auth, allow, _) in zip(ports, backends, RULES)]
            with Daemon(self.dir, tunnels) as daemon:
                for port, backend, (auth, allow, outcomes) in zip(ports, backends, RULES):
                    for client, outcome in zip(CLIENTS, outcomes):
                        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                            with self.subTest(allow=allow, client=client, version=version.name):
                                want = refusal(client, version) if outcome == DENIED else outcome
                                before = backend.accepted
                                self.assertEqual(attempt(port, client_context(*IDS[client], version=version)), want)
                                if want != RELAYED:
                                    time.sleep(0.05)
                                    self.assertEqual(backend.accepted, before)  # no dial for a refused client
                # A refusal is the client's business: nothing is reported.
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")
        finally:
            for b in backends:
                b.close()

    def test_a_refused_client_never_reaches_the_backend(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            listen = tls_listen(**dict(ca_of(CERTS.ca_cert), **{"client-auth": "required",
                                                                "allow": {"dns": ["*.example.com"]}}))
            with Daemon(self.dir, [tunnel(port, backend.port, listen=listen)]):
                for client in ("bob", "hostcn", "none"):
                    self.assertEqual(attempt(port, client_context(*IDS[client])), refusal(client))
                time.sleep(0.1)
                self.assertEqual(backend.accepted, 0)
                self.assertEqual(attempt(port, client_context(*IDS["alice"])), RELAYED)
                self.assertEqual(backend.accepted, 1)


class TrustAnchorTest(ScratchTestCase):
    """Every certificate of a CA file ends a chain; nothing refused for another reason gets in."""

    def test_listen_side(self):
        inter = CERTS.intermediate("inter", "Test Intermediate")
        of_inter = CERTS.leaf("interclient", "interclient", ca=inter)
        cases = [
            # (name, CA files, client-verify, client pair, relayed)
            ("client of an intermediate, the intermediate alone trusted", [inter[0]], "", of_inter, True),
            ("client of the root, the intermediate alone trusted", [inter[0]], "", IDS["alice"], False),
            ("pinned to the client's own certificate alone", [IDS["bob"][0]], "cert", IDS["bob"], True),
            ("another client of the same CA", [IDS["bob"][0]], "cert", IDS["alice"], False),
            ("client of an unrelated CA", [CERTS.ca_cert], "", IDS["stranger"], False),
        ]
        with Backend(echo_handler) as backend:
            ports = [free_port() for _ in cases]
            tunnels = [tunnel(p, backend.port, listen=tls_listen(**dict(ca_of(*cas), **{"client-auth": "required",
                                                                                       "client-verify": pin})))
                       for p, (_, cas, pin, _, _) in zip(ports, cases)]
            with Daemon(self.dir, tunnels):
                for port, (name, _, _, pair, relayed) in zip(ports, cases):
                    with self.subTest(name):
                        self.assertEqual(attempt(port, client_context(*pair)) == RELAYED, relayed)

    def test_connect_side(self):
        inter = CERTS.intermediate("inter2", "Test Intermediate")
        of_inter = CERTS.leaf("interserver", "localhost", ca=inter, san="subjectAltName=DNS:localhost")

        def server(pair):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*pair)
            return ctx

        cases = [
            # (name, backend pair, CA files, server-verify, server-name, error text or None)
            ("backend of an intermediate", of_inter, [inter[0]], "", "localhost", None),
            ("backend of the root, the intermediate alone trusted", (CERTS.server_cert, CERTS.server_key),
             [inter[0]], "", "localhost", "tls: certificate verify failed: unable to get local issuer certificate"),
            ("pinned to the backend's own certificate alone", (CERTS.server_cert, CERTS.server_key),
             [CERTS.server_cert], "cert", "localhost", None),
            ("pinned, under a name it does not hold", (CERTS.server_cert, CERTS.server_key),
             [CERTS.server_cert], "cert", "elsewhere.example", "tls: certificate verify failed: hostname mismatch"),
            ("backend of an unrelated CA", (CERTS.server_cert, CERTS.server_key), [CERTS.other_ca_cert], "",
             "localhost", "tls: certificate verify failed: unable to get local issuer certificate"),
        ]
        backends = [Backend(echo_handler, ssl_context=server(c[1])) for c in cases]
        try:
            ports = [free_port() for _ in cases]
            tunnels = [tunnel(p, b.port, connect=dict(ca_of(*cas), **{"tls": True, "server-verify": verify,
                                                                       "server-name": name}))
                       for p, b, (_, _, cas, verify, name, _) in zip(ports, backends, cases)]
            with Daemon(self.dir, tunnels) as daemon:
                for port, backend, (name, _, _, _, _, error) in zip(ports, backends, cases):
                    with self.subTest(name):
                        with connect(port) as conn:
                            got = exchange(conn, b"through") if error is None else conn.recv(1)
                        self.assertEqual(got, b"through" if error is None else b"")
                        if error:
                            label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
                            text = ("WARNING: Failed to dial to backend server: %s.\n         Error: %s.\n"
                                    % (label, error)).encode()
                            deadline = time.monotonic() + WAIT
                            while text not in daemon.stderr() and time.monotonic() < deadline:
                                time.sleep(0.02)
                            self.assertIn(text, daemon.stderr())
        finally:
            for b in backends:
                b.close()


class AllowValidationTest(ScratchTestCase):
    """The combinations under which rules could never be enforced stop a check, as a start."""

    def check(self, listen):
        port = free_port()
        side = {"address": "127.0.0.1", "port": port}
        side.update(listen)
        path = self.write("c.json", json.dumps({"tunnels": [{"listen": side,
                                                             "connect": {"address": "127.0.0.1", "port": 9}}]}))
        rc, _, err = run(["--check", "--mono", "--config", path])
        return rc, err.decode(), port

    def test_refused_and_accepted_combinations(self):
        certs = {"certs": [{"cert": CERTS.server_cert, "key": CERTS.server_key}]}
        good = dict(certs, **{"client-auth": "required", "ca": [CERTS.ca_cert]})
        need_policy = 'client identity rules need "client-auth" "optional" or "required"'
        cases = [
            ("any policy but optional and required", dict(good, **{"client-auth": "request", "allow": {}}),
             need_policy),
            ("no policy", dict(certs, ca=[CERTS.ca_cert], allow={"cn": ["a"]}), need_policy),
            ("no CA files", dict(good, ca=[], allow={}), 'client identity rules need CA files ("ca")'),
            ("a plain listen side", {"client-auth": "required", "ca": [CERTS.ca_cert], "allow": {}},
             'client identity rules need a TLS listen side ("certs")'),
            ("a star inside a label", dict(good, allow={"dns": ["a.example.com", "a*.example.com"]}),
             'DNS name "a*.example.com" has a star that is not the whole leftmost label'),
            ("two stars", dict(good, allow={"dns": ["*.*.x"]}),
             'DNS name "*.*.x" has a star that is not the whole leftmost label'),
            ("an empty label", dict(good, allow={"dns": ["*..x"]}), 'DNS name "*..x" has an empty label'),
            ("the policy as the loader reads it", dict(good, **{"client-auth": " OPTIONAL\t", "allow": {}}), None),
            ("null is no rule", dict(certs, allow=None), None),
            ("every field", dict(good, allow={"cn": ["a"], "ou": ["b"], "dns": ["*.c.test", "c.test"],
                                              "uri": ["spiffe://d/e"], "email": ["f@g.test"]}), None),
        ]
        for name, listen, reason in cases:
            with self.subTest(name):
                rc, err, port = self.check(listen)
                if reason is None:
                    self.assertEqual((rc, err), (0, "SUCCESS: Configuration is valid.\n"))
                else:
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(err, 'ABORTED: Invalid value of "allow" in tunnel <127.0.0.1:%d -> 127.0.0.1:9>: '
                                          '%s.\n' % (port, reason))

    def test_wrong_types_and_unknown_keys_follow_the_configuration_rules(self):
        good = {"certs": [{"cert": CERTS.server_cert, "key": CERTS.server_key}], "client-auth": "required",
                "ca": [CERTS.ca_cert]}
        rc, err, _ = self.check(dict(good, allow={"cn": "alice"}))
        self.assertEqual(rc, 3)
        self.assertIn("json: cannot unmarshal string into tunnels[0].listen.allow.cn of type array", err)
        rc, err, _ = self.check(dict(good, allow={"CN": ["alice"], "sans": ["x"]}))
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, 'WARNING: Unknown key "sans" in tunnels[0].listen.allow is ignored. Did you mean '
                              '"dns"?\nSUCCESS: Configuration is valid.\n')


if __name__ == "__main__":
    unittest.main()
