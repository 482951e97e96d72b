"""--check end to end: a start up to the point where it would listen. Valid configurations give
the success line and exit code 0 without binding or dialling; every fatal class gives the
start's own message and exit code; --check combines only with --config and --mono."""
import json
import os
import socket
import unittest

from qmtest import ScratchTestCase, free_port, run
from qmtunnel import shared_certs

BANNER_MONO = b"\nQuillmoor (version 1.1, build 6137)\n"
VALID = b"SUCCESS: Configuration is valid.\n"
CERTS = None


def setUpModule():
    global CERTS
    CERTS = shared_certs()


def tls_tunnel(port, **listen):
    side = {"address": "127.0.0.1", "port": port,
            "certs": [{"cert": CERTS.server_cert, "key": CERTS.server_key}]}
    side.update(listen)
    return {"listen": side, "connect": {"address": "127.0.0.1", "port": 9}}


class CheckTest(ScratchTestCase):
    def check(self, config, *extra):
        path = self.write("c.json", json.dumps(config))
        return run(["--check", "--mono", "--config", path, *extra])

    def test_a_valid_configuration_binds_nothing_even_where_the_port_is_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            config = {"tunnels": [tls_tunnel(port, **{"client-auth": "required", "ca": [CERTS.ca_cert]}),
                                  {"listen": {"address": "127.0.0.1", "port": free_port()},
                                   "connect": {"address": "127.0.0.1", "port": 9, "tls": True,
                                               "server-name": "localhost", "ca": [CERTS.ca_cert]}}]}
            rc, out, err = self.check(config)
        self.assertEqual((rc, out, err), (0, BANNER_MONO + b"\n\n", VALID))

    def test_the_warnings_come_first_and_the_check_still_succeeds(self):
        config = {"tunnels": [{"listen": {"address": "127.0.0.1", "prot": 8443, "client-auth": "requried"},
                               "connect": {"address": "127.0.0.1", "port": 9}}]}
        rc, _, err = self.check(config)
        self.assertEqual(rc, 0)
        self.assertEqual(err, b'WARNING: Unknown key "prot" in tunnels[0].listen is ignored. Did you mean "port"?\n'
                              b'WARNING: Unknown value "requried" of "client-auth" in tunnel <127.0.0.1:0 -> '
                              b'127.0.0.1:9>: no client certificate is asked for.\n' + VALID)

    def test_each_fatal_class_ends_as_a_start_would(self):
        label = b"<127.0.0.1:%d -> 127.0.0.1:9>"
        port = free_port()
        missing = os.path.join(self.dir, "missing.pem")
        cases = [
            ("unreadable certificate", {"tunnels": [tls_tunnel(port, certs=[{"cert": missing, "key": CERTS.server_key}])]},
             2, b"WARNING: Failed to read server certificate file: " + missing.encode() + b".\n"),
            ("invalid listen settings", {"tunnels": [tls_tunnel(port, custom="minversion: tls9")]}, 2,
             b"ABORTED: Tunnel " + label % port + b" listen settings is invalid.\n"),
            ("invalid connect settings",
             {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                           "connect": {"address": "127.0.0.1", "port": 9, "tls": True, "custom": "minversion: tls9"}}]}, 2,
             b"ABORTED: Tunnel " + label % port + b" connect settings is invalid.\n"),
            ("unknown user", {"user": "no-such-user-of-quillmoor", "tunnels": []}, 4,
             b"ABORTED: Failed to get user no-such-user-of-quillmoor information.\n"),
        ]
        for name, config, code, text in cases:
            with self.subTest(name):
                rc, out, err = self.check(config)
                self.assertEqual(rc, code, err)
                self.assertEqual(out, BANNER_MONO + b"\n\n")
                self.assertIn(text, err)
                self.assertNotIn(b"SUCCESS", err)
        rc, out, err = run(["--check", "--mono", "--config", os.path.join(self.dir, "none.json")])
        self.assertEqual(rc, 3)
        self.assertTrue(err.startswith(b"ABORTED: Failed to read configuration file: "), err)

    def test_it_combines_only_with_config_and_mono(self):
        refused = (b"ABORTED: Option --check cannot be combined with --foreground, --daemon, --showcfg, --help "
                   b"or --version.\n")
        for mode in ("--foreground", "--daemon", "--showcfg", "--help", "--version"):
            with self.subTest(mode=mode):
                self.assertEqual(run(["--check", mode, "--mono"]), (1, b"\n", refused))
        # The rule among the other five stays as it was.
        rc, _, err = run(["--check", "--help", "--version", "--mono"])
        self.assertEqual(rc, 1)
        self.assertIn(b"mutually exclusive", err)


if __name__ == "__main__":
    unittest.main()
