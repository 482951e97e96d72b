"""The configuration display end to end: both forms byte for byte, masking, and the root rule."""
import os
import pwd
import subprocess
import unittest

from qmtest import BIN, ScratchTestCase, run


def has_nobody():
    try:
        pwd.getpwnam("nobody")
        return True
    except KeyError:
        return False


CAN_DROP = os.geteuid() == 0 and has_nobody()

BANNER_MONO = b"\nQuillmoor (version 1.1, build 6137)\n"
BANNER_COLOUR = (b"\n\x1b[38;5;13;1mQuillmoor \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 b"build \x1b[38;5;33m6137\x1b[0m)\n")

CONFIG = """{
    // shown by --showcfg
    "user": "nobody",
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 8443,
                "certs": [
                    { "cert": "a.pem", "key": "a.key", "passphrase": "secret" },
                    { "cert": "b.pem", "key": "b.key", "passphrase": "\u00e9\u00e9" },
                    { "cert": "c.pem", "key": "c.key", "passphrase": " abcd " },
                    { "cert": "d.pem", "key": "d.key", "passphrase": "   " }
                ],
                "client-auth": "REQUIRED "
            },
            "connect": {
                "address": "backend.test",
                "port": 80,
                "tls": true,
                "ca": [ "a<b>&c.pem" ],
                "custom": "minversion: tls1.2;\\nmaxversion: tls1.3"
            }
        }
    ]
}
"""

BLANK_PASSPHRASE_ONLY = """{
    "tunnels": [
        {
            "listen": { "address": "127.0.0.1", "port": 1, "certs": [ { "passphrase": "  " } ] },
            "connect": { "address": "127.0.0.1", "port": 2 }
        }
    ]
}
"""

MASKED = [b"******", b"****", b"******", b"   "]
CLEAR = [b"secret", "\u00e9\u00e9".encode(), b" abcd ", b"   "]


def plain_display(passphrases):
    pairs = []
    for i, (name, phrase) in enumerate(zip(b"abcd", passphrases)):
        n = bytes([name])
        pairs.append(b"                    {\n"
                     b'                        "cert": "' + n + b'.pem",\n'
                     b'                        "key": "' + n + b'.key",\n'
                     b'                        "passphrase": "' + phrase + b'"\n'
                     b"                    }" + (b",\n" if i < 3 else b"\n"))
    return (b'{\n'
            b'    "user": "nobody",\n'
            b'    "group": "",\n'
            b'    "tunnels": [\n'
            b'        {\n'
            b'            "listen": {\n'
            b'                "address": "127.0.0.1",\n'
            b'                "port": 8443,\n'
            b'                "certs": [\n' + b"".join(pairs) +
            b'                ],\n'
            b'                "client-auth": "REQUIRED ",\n'
            b'                "client-verify": "",\n'
            b'                "ca": [],\n'
            b'                "custom": ""\n'
            b'            },\n'
            b'            "connect": {\n'
            b'                "address": "backend.test",\n'
            b'                "port": 80,\n'
            b'                "timeout": 0,\n'
            b'                "tls": true,\n'
            b'                "server-name": "",\n'
            b'                "certs": [],\n'
            b'                "server-verify": "",\n'
            b'                "ca": [\n'
            b'                    "a<b>&c.pem"\n'
            b'                ],\n'
            b'                "custom": "minversion: tls1.2;\n'
            b'                           maxversion: tls1.3"\n'
            b'            }\n'
            b'        }\n'
            b'    ]\n'
            b'}\n')


# Token shapes of the colour form.
def key(indent, name):
    return b"\x1b[34m" + b" " * indent + b'"' + name + b'"\x1b[31;1m: \x1b[0m'


def sep(text=b""):
    return b"\x1b[31;1m" + text + b"\x1b[0m\n"


def string(text):
    return b"\x1b[38;5;33m" + text + b"\x1b[0m"


def other(text):
    return b"\x1b[38;5;205m" + text + b"\x1b[0m"


def bracket(line):
    return b"\x1b[35;1m" + line + b"\x1b[0m\n"


def element_brace(indent):
    """An indented "{" met in list mode: a value in the bracket colour, followed by a separator."""
    return b"\x1b[35;1m" + b" " * indent + b"{\x1b[0m"


def bracket_comma(line):
    return b"\x1b[35;1m" + line + b"\x1b[31;1m,\x1b[0m\n"


def colour_display(passphrases):
    pairs = b""
    for i, (name, phrase) in enumerate(zip(b"abcd", passphrases)):
        n = bytes([name])
        # The first "{" is a list element (it ends list mode); the later ones are lone brackets.
        pairs += (element_brace(20) + sep()) if i == 0 else bracket(b" " * 20 + b"{")
        pairs += key(24, b"cert") + string(b'"' + n + b'.pem"') + sep(b",")
        pairs += key(24, b"key") + string(b'"' + n + b'.key"') + sep(b",")
        pairs += key(24, b"passphrase") + string(b'"' + phrase + b'"') + sep()
        pairs += bracket_comma(b" " * 20 + b"}") if i < 3 else bracket(b" " * 20 + b"}")
    return (bracket(b"{") +
            key(4, b"user") + string(b'"nobody"') + sep(b",") +
            key(4, b"group") + string(b'""') + sep(b",") +
            key(4, b"tunnels") + bracket(b"[") +
            element_brace(8) + sep() +
            key(12, b"listen") + bracket(b"{") +
            key(16, b"address") + string(b'"127.0.0.1"') + sep(b",") +
            key(16, b"port") + other(b"8443") + sep(b",") +
            key(16, b"certs") + bracket(b"[") + pairs +
            bracket_comma(b" " * 16 + b"]") +
            key(16, b"client-auth") + string(b'"REQUIRED "') + sep(b",") +
            key(16, b"client-verify") + string(b'""') + sep(b",") +
            key(16, b"ca") + b"\x1b[35;1m[]\x1b[0m" + sep(b",") +
            key(16, b"custom") + string(b'""') + sep() +
            bracket_comma(b" " * 12 + b"}") +
            key(12, b"connect") + bracket(b"{") +
            key(16, b"address") + string(b'"backend.test"') + sep(b",") +
            key(16, b"port") + other(b"80") + sep(b",") +
            key(16, b"timeout") + other(b"0") + sep(b",") +
            key(16, b"tls") + b"\x1b[32mtrue\x1b[0m" + sep(b",") +
            key(16, b"server-name") + string(b'""') + sep(b",") +
            key(16, b"certs") + b"\x1b[35;1m[]\x1b[0m" + sep(b",") +
            key(16, b"server-verify") + string(b'""') + sep(b",") +
            key(16, b"ca") + bracket(b"[") +
            string(b' ' * 20 + b'"a<b>&c.pem"') + sep() +
            bracket_comma(b" " * 16 + b"]") +
            key(16, b"custom") + string(b'"minversion: tls1.2;') + b"\n" +
            string(b" " * 27 + b'maxversion: tls1.3"') + sep() +
            bracket(b" " * 12 + b"}") +
            bracket(b" " * 8 + b"}") +
            bracket(b" " * 4 + b"]") +
            bracket(b"}") + b"\n")


def as_nobody(real_only=False):
    """A preexec function that drops the real user id to nobody (and the effective one unless real_only)."""
    entry = pwd.getpwnam("nobody")

    def drop():
        os.setgroups([])
        if real_only:
            os.setresgid(entry.pw_gid, 0, 0)
            os.setresuid(entry.pw_uid, 0, 0)
        else:
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
    return drop


class ShowConfigTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # readable by nobody too
        self.config = self.write("quillmoor.json", CONFIG.encode(), mode=0o644)

    def run_as(self, args, preexec):
        proc = subprocess.run([os.path.abspath(BIN)] + args, capture_output=True, timeout=30,
                              stdin=subprocess.DEVNULL, preexec_fn=preexec)
        return proc.returncode, proc.stdout, proc.stderr

    def test_plain_form_masks_pass_phrases(self):
        rc, out, err = run(["--showcfg", "--mono", "--config", self.config])
        self.assertEqual((rc, err), (0, b""))
        header = b"Configuration file: " + self.config.encode() + b"\n"
        self.assertEqual(out, BANNER_MONO + b"\n" + header + plain_display(MASKED) + b"\n")

    def test_colour_form_masks_pass_phrases(self):
        rc, out, err = run(["--showcfg", "--config", self.config])
        self.assertEqual((rc, err), (0, b""))
        header = (b"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + self.config.encode() + b"\x1b[0m\n")
        self.assertEqual(out, BANNER_COLOUR + b"\n" + header + colour_display(MASKED) + b"\n")

    def test_header_shows_the_config_value_as_written(self):
        rc, out, _ = run(["--showcfg", "--mono", "--config=quillmoor.json"], cwd=self.dir)
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith(BANNER_MONO + b"\nConfiguration file: quillmoor.json\n{\n"))

    @unittest.skipUnless(CAN_DROP, "needs root and a user nobody to change user ids")
    def test_passphrase_shown_to_root_only(self):
        rc, out, err = run(["--showcfg", "--passphrase", "--mono", "--config", self.config])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, BANNER_MONO + b"\n" + b"Configuration file: " + self.config.encode() + b"\n"
                         + plain_display(CLEAR) + b"\n")

        refusal = b"ABORTED: Displaying pass phrases requires running as root.\n"
        for real_only in (False, True):
            with self.subTest(effective_root=real_only):
                rc, out, err = self.run_as(["--showcfg", "--passphrase", "--mono", "--config", self.config],
                                           as_nobody(real_only))
                self.assertEqual((rc, out, err), (3, BANNER_MONO + b"\n\n", refusal))

        rc, out, err = self.run_as(["--showcfg", "--passphrase", "--config", self.config], as_nobody())
        self.assertEqual(rc, 3)
        self.assertEqual(out, BANNER_COLOUR + b"\n\n")
        self.assertEqual(err, b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m"
                              b"Displaying pass phrases requires running as root.\x1b[0m\n")

    @unittest.skipUnless(CAN_DROP, "needs root and a user nobody to change user ids")
    def test_nobody_may_see_masked_or_blank_pass_phrases(self):
        rc, out, err = self.run_as(["--showcfg", "--mono", "--config", self.config], as_nobody())
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b'"passphrase": "******"', out)

        blank = self.write("blank.json", BLANK_PASSPHRASE_ONLY.encode(), mode=0o644)
        rc, out, err = self.run_as(["--showcfg", "--passphrase", "--mono", "--config", blank], as_nobody())
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b'"passphrase": "  "\n', out)


if __name__ == "__main__":
    unittest.main()
