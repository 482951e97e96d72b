"""Bad configuration input as one table: every case ends with its own message and exit code,
in every mode that reads the file, without a crash and within its time bound. A second table
holds input beyond the bounds: files too large, names too long, values holding a NUL byte."""
import json
import os
import re
import subprocess
import unittest

from qmtest import ScratchTestCase, run

MODES = {
    "launcher": [],
    "display": ["--showcfg"],
    "daemon child": ["--daemon"],
}
BIG = 4 * 1024 * 1024  # a multi-megabyte string
SANITIZER_OR_CRASH = re.compile(rb"Sanitizer|runtime error|terminate called|Segmentation|Aborted \(core")


def nested(depth):
    return "[" * depth + "]" * depth


# (name, files to write {name: text or bytes}, file given to --config, error text or pattern)
# Every case stops in the configuration read with exit code 3 (the file cannot be read,
# preprocessed or parsed). Texts are compared whole; patterns (re) cover the JSON reader's
# own words. "{dir}" stands for the scratch folder.
CASES = [
    ("string for an integer", {"c.json": '{"tunnels": [{"listen": {"port": "443"}}]}'}, "c.json",
     "json: cannot unmarshal string into tunnels[0].listen.port of type int32"),
    ("fraction for an integer", {"c.json": '{"tunnels": [{"connect": {"timeout": 1.5}}]}'}, "c.json",
     "json: cannot unmarshal number 1.5 into tunnels[0].connect.timeout of type int32"),
    ("number for a boolean", {"c.json": '{"tunnels": [{"connect": {"tls": 1}}]}'}, "c.json",
     "json: cannot unmarshal number into tunnels[0].connect.tls of type bool"),
    ("object for a list", {"c.json": '{"tunnels": {"listen": {}}}'}, "c.json",
     "json: cannot unmarshal object into tunnels of type array"),
    ("list for the root", {"c.json": "[]"}, "c.json",
     "json: cannot unmarshal array into the configuration of type object"),
    ("port just beyond 32 bits", {"c.json": '{"tunnels": [{"listen": {"port": 2147483648}}]}'}, "c.json",
     "json: cannot unmarshal number 2147483648 into tunnels[0].listen.port of type int32"),
    ("negative beyond 32 bits", {"c.json": '{"tunnels": [{"connect": {"timeout": -2147483649}}]}'}, "c.json",
     "json: cannot unmarshal number -2147483649 into tunnels[0].connect.timeout of type int32"),
    ("beyond 64 bits", {"c.json": '{"tunnels": [{"listen": {"port": 99999999999999999999999}}]}'}, "c.json",
     "json: cannot unmarshal number 99999999999999999999999 into tunnels[0].listen.port of type int32"),
    ("deep nesting", {"c.json": nested(100000)}, "c.json", "JSON nesting deeper than 1000 levels"),
    ("deep nesting of objects", {"c.json": '{"a":' * 5000 + "1" + "}" * 5000}, "c.json",
     "JSON nesting deeper than 1000 levels"),
    ("multi-megabyte string of the wrong type",
     {"c.json": '{"tunnels": [{"listen": {"address": 1, "port": "%s"}}]}' % ("a" * BIG)}, "c.json",
     "json: cannot unmarshal number into tunnels[0].listen.address of type string"),
    ("binary bytes", {"c.json": bytes((i * 37 + 11) % 255 + 1 for i in range(4096))}, "c.json",
     re.compile(r"Invalid [a-z ]+ \(.+\) in line \d+ of file \{dir\}/c\.json|"
                r"parse error at (?:line \d+, column \d+ of|end of) file \{dir\}/c\.json: "
                r"syntax error while parsing value - .*")),
    ("binary bytes from NUL on", {"c.json": bytes(range(256)) * 8}, "c.json",
     "parse error at line 1, column 1 of file {dir}/c.json: invalid character NUL"),
    ("NUL byte inside a string", {"c.json": b'{"user": "a\x00b"}'}, "c.json",
     "parse error at line 1, column 12 of file {dir}/c.json: invalid character NUL"),
    ("text after a NUL byte", {"c.json": b'{\n "tunnels": []\n}\x00{"user": 1}'}, "c.json",
     "parse error at line 3, column 2 of file {dir}/c.json: invalid character NUL"),
    ("invalid UTF-8", {"c.json": b'{"user": "\xc3\x28"}'}, "c.json",
     re.compile(r"parse error at line 1, column 12 of file \{dir\}/c\.json: syntax error while parsing value - "
                r"invalid string: ill-formed UTF-8 byte.*", re.S)),
    ("lone surrogate escape", {"c.json": '{"user": "\\ud800"}'}, "c.json",
     re.compile(r"parse error at line 1, column 17 of file \{dir\}/c\.json: syntax error while parsing value - "
                r"invalid string: surrogate U\+D800\.\.U\+DBFF must be followed by U\+DC00\.\.U\+DFFF.*")),
    ("file including itself", {"c.json": "{\n%c.json\n}"}, "c.json",
     "Include depth exceeds 32 in line 2 of file {dir}/c.json"),
    ("include loop of two files", {"a.json": "%b.json", "b.json": "%a.json"}, "a.json",
     "Include depth exceeds 32 in line 1 of file {dir}/a.json"),
    ("include of a missing file", {"c.json": "{\n%gone.json\n}"}, "c.json",
     "stat {dir}/gone.json: No such file or directory"),
    ("include of a directory", {"c.json": "{\n%sub/\n}", "sub/x": ""}, "c.json", "{dir}/sub isn't a file"),
    ("empty file", {"c.json": ""}, "c.json",
     "parse error at end of file {dir}/c.json: syntax error while parsing value - unexpected end of input; "
     "expected '[', '{', or a literal"),
    ("only comments", {"c.json": "# nothing\n// here\n"}, "c.json",
     "parse error at end of file {dir}/c.json: syntax error while parsing value - unexpected end of input; "
     "expected '[', '{', or a literal"),
    ("a directory", {"d/x": ""}, "d", "{dir}/d isn't a file"),
    ("missing file", {}, "none.json", "stat {dir}/none.json: No such file or directory"),
]


class BadConfigTable(ScratchTestCase):
    def check(self, folder, args, config, expected):
        path = os.path.join(folder, config)
        # The temporary directory lies elsewhere: the daemon child removes a file named there.
        code, out, err = run(["--mono"] + args + ["--config", path], env={"TMPDIR": self.tmp}, timeout=60)
        self.assertNotRegex(err, SANITIZER_OR_CRASH)
        self.assertEqual(code, 3, err[:2000])
        head = "ABORTED: Failed to read configuration file: %s.\n         Error: " % path
        text = err.decode("utf-8", "replace")
        self.assertTrue(text.startswith(head) and text.endswith(".\n"), text[:2000])
        message = text[len(head):-2]
        if isinstance(expected, str):
            self.assertEqual(message, expected.replace("{dir}", folder))
        else:
            self.assertRegex(message, re.compile(expected.pattern.replace(r"\{dir\}", re.escape(folder)),
                                                 expected.flags))
        # A fatal report ends standard output with "\n" after the banner's empty line.
        self.assertTrue(out.endswith(b"\n\n"), out[-200:])
        self.assertLess(len(err), 4096, "the message must not echo the input")
        self.assertFalse(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", err), "no raw control bytes reach the terminal")

    def test_cases(self):
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp)
        for number, (name, files, config, expected) in enumerate(CASES):
            folder = os.path.join(self.dir, str(number))
            os.makedirs(folder)
            for f, text in files.items():
                self.write(os.path.join(str(number), f), text)
            for mode, args in MODES.items():
                with self.subTest(case=name, mode=mode):
                    self.check(folder, args, config, expected)


ZERO_KEY = ("WARNING: Failed to read server private key file: /dev/zero.\n"
            "         Error: read /dev/zero: file is larger than 16 MiB.\n"
            "WARNING: Failed to load server certificate: {dir}/c.pem.\n"
            "         Error: tls: failed to find any PEM data in key input.\n"
            "ABORTED: Failed read certiticate or private key files.\n")
LABEL = "<127.0.0.1:8443 -> 127.0.0.1:9>"
START = ["launcher", "check"]


def tunnels(listen=None, connect=None, **top):
    """A configuration text of one tunnel that never gets to listen; "{dir}" as above."""
    record = {"listen": dict({"address": "127.0.0.1", "port": 8443}, **(listen or {})),
              "connect": dict({"address": "127.0.0.1", "port": 9}, **(connect or {}))}
    return json.dumps(dict(top, tunnels=[record]))


PAIR = {"cert": "{dir}/c.pem", "key": "{dir}/k.pem"}
# (name, files to write, file given to --config, modes, exit code, standard error). Files named
# "c.pem" and "k.pem" are a working pair made for the table; "{dir}" stands for the case's folder.
# A file name, an address or a server name holding a NUL byte would be cut short there by the
# system's interfaces; the message shows the byte as the file writes it.
BOUNDED = [
    ("/dev/zero as the configuration file", {}, "/dev/zero", ["launcher", "display", "check"], 3,
     "ABORTED: Failed to read configuration file: /dev/zero.\n"
     "         Error: read /dev/zero: file is larger than 16 MiB.\n"),
    # The hand-off text carries every certificate and key text: the daemon child reads more.
    ("/dev/zero as the hand-off file", {}, "/dev/zero", ["daemon child"], 3,
     "ABORTED: Failed to read configuration file: /dev/zero.\n"
     "         Error: read /dev/zero: file is larger than 256 MiB.\n"),
    ("include of /dev/zero", {"c.json": "{\n%/dev/zero\n}"}, "c.json", ["launcher", "display", "check"], 3,
     "ABORTED: Failed to read configuration file: {dir}/c.json.\n"
     "         Error: read /dev/zero: file is larger than 16 MiB.\n"),
    ("/dev/zero as the key file", {"c.json": tunnels({"certs": [dict(PAIR, key="/dev/zero")]})}, "c.json", START, 2,
     ZERO_KEY),
    ("/dev/zero as the certificate file", {"c.json": tunnels({"certs": [dict(PAIR, cert="/dev/zero")]})}, "c.json",
     START, 2,
     "WARNING: Failed to read server certificate file: /dev/zero.\n"
     "         Error: read /dev/zero: file is larger than 16 MiB.\n"
     "WARNING: Failed to load server certificate: /dev/zero.\n"
     "         Error: tls: failed to find any PEM data in certificate input.\n"
     "ABORTED: Failed read certiticate or private key files.\n"),
    ("17 MiB CA file", {"c.json": tunnels({"certs": [PAIR], "ca": ["{dir}/big.pem"]}),
                        "big.pem": b"-" * (17 << 20)}, "c.json", START, 2,
     "WARNING: Failed to read CA certificate file: {dir}/big.pem.\n"
     "         Error: read {dir}/big.pem: file is larger than 16 MiB.\n"
     "ABORTED: Failed read certiticate or private key files.\n"),
    # The name service is never asked; the message shows the name's start.
    ("8 MiB user name", {"c.json": json.dumps({"user": "u" * (8 << 20), "tunnels": []})}, "c.json", START, 4,
     "ABORTED: Failed to get user %s... information.\n"
     "         Error: user: name is longer than 256 bytes.\n" % ("u" * 64)),
    ("8 MiB group name", {"c.json": json.dumps({"user": "root", "group": "g" * (8 << 20), "tunnels": []})}, "c.json",
     START, 4,
     "ABORTED: Failed to get user root information.\n"
     "         Error: group: name is longer than 256 bytes.\n"),
    ("NUL in the user name", {"c.json": json.dumps({"user": "root\0x", "tunnels": []})}, "c.json", START, 4,
     "ABORTED: Failed to get user root\\u0000x information.\n"
     "         Error: user: name holds a NUL byte.\n"),
    ("NUL in the listen address", {"c.json": tunnels({"address": "127.0.0.1\0.evil"})}, "c.json",
     START + ["daemon child"], 2,
     "ABORTED: Invalid value of \"address\" in tunnel <127.0.0.1\\u0000.evil:8443 -> 127.0.0.1:9>: "
     "it holds a NUL byte.\n"),
    ("NUL in the connect address", {"c.json": tunnels(connect={"address": "127.0.0.1\0"})}, "c.json", START, 2,
     "ABORTED: Invalid value of \"address\" in tunnel <127.0.0.1:8443 -> 127.0.0.1\\u0000:9>: "
     "it holds a NUL byte.\n"),
    ("NUL in the server name", {"c.json": tunnels(connect={"tls": True, "server-name": "example.com\0.evil"})},
     "c.json", START, 2,
     "ABORTED: Invalid value of \"server-name\" in tunnel %s: it holds a NUL byte.\n" % LABEL),
    # Cut short, the name would be the working certificate.
    ("NUL in the certificate file name", {"c.json": tunnels({"certs": [dict(PAIR, cert="{dir}/c.pem\0.x")]})},
     "c.json", START, 2,
     "ABORTED: Invalid value of \"cert\" in tunnel %s: it holds a NUL byte.\n" % LABEL),
    ("NUL in the key file name", {"c.json": tunnels(connect={"tls": True, "certs": [dict(PAIR, key="k\0")]})},
     "c.json", START, 2,
     "ABORTED: Invalid value of \"key\" in tunnel %s: it holds a NUL byte.\n" % LABEL),
    ("NUL in a CA file name", {"c.json": tunnels({"certs": [PAIR], "ca": ["{dir}/c.pem", "{dir}/c.pem\0"]})},
     "c.json", START, 2,
     "ABORTED: Invalid value of \"ca\" in tunnel %s: it holds a NUL byte.\n" % LABEL),
    ("NUL in an include name", {"c.json": b"{\n%c.pem\0.json\n}"}, "c.json", ["launcher", "display"], 3,
     "ABORTED: Failed to read configuration file: {dir}/c.json.\n"
     "         Error: stat {dir}/c.pem\\u0000.json: the name holds a NUL byte.\n"),
]
BOUNDED_MODES = dict(MODES, check=["--check"])


class BoundedInputTable(ScratchTestCase):
    def test_cases(self):
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp)
        for number, (name, files, config, modes, code, expected) in enumerate(BOUNDED):
            folder = os.path.join(self.dir, str(number))
            os.makedirs(folder)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", os.path.join(folder, "k.pem"), "-out", os.path.join(folder, "c.pem"),
                            "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
            for f, text in files.items():
                if isinstance(text, str):
                    text = text.replace("{dir}", folder)
                self.write(os.path.join(str(number), f), text)
            for mode in modes:
                with self.subTest(case=name, mode=mode):
                    args = ["--mono"] + BOUNDED_MODES[mode] + ["--config", os.path.join(folder, config)]
                    # The temporary directory lies elsewhere: the daemon child removes a file named there.
                    got, out, err = run(args, env={"TMPDIR": tmp}, timeout=60)
                    self.assertNotRegex(err, SANITIZER_OR_CRASH)
                    self.assertEqual((got, err.decode("utf-8", "replace")), (code, expected.replace("{dir}", folder)))
                    self.assertTrue(out.endswith(b"\n\n"), out[-200:])


class SyntaxErrorWhereItStands(ScratchTestCase):
    def test_fault_in_an_included_file_after_comments_and_continued_lines(self):
        self.write("tunnels.json",
                   "# one tunnel\n"
                   "    \"tunnels\": [\n"
                   "        {\n"
                   "            \"listen\": {\"address\": \"127.0. \\\n"
                   + " " * 24 + "0.1\", \"port\": 1},\n"
                   "            \"connect\": {\"address\": \"127.0.0.1\", \"port\": 2,}\n"
                   "        }\n"
                   "    ]\n")
        top = self.write("c.json",
                         "{\n"
                         "// the account the tunnels run as\n"
                         "    \"user\": \"nobody\",\n"
                         "    \"group\": \"no \\\n"
                         + " " * 14 + "group\",\n"
                         "%tunnels.json\n"
                         "}\n")
        code, out, err = run(["--mono", "--config", top], timeout=60)
        self.assertEqual(code, 3, err)
        self.assertEqual(err.decode(),
                         "ABORTED: Failed to read configuration file: %s.\n"
                         "         Error: parse error at line 6, column 59 of file %s/tunnels.json: syntax error "
                         "while parsing object key - unexpected '}'; expected string literal.\n" % (top, self.dir))


class LargeButValidInput(ScratchTestCase):
    def test_multi_megabyte_string_is_shown_whole(self):
        value = "~" * BIG
        path = self.write("c.json", '{\n "tunnels": [{"listen": {"address": "a", "port": 1, "custom": "%s"}}]\n}'
                          % value)
        code, out, err = run(["--mono", "--showcfg", "--config", path], timeout=120)
        self.assertEqual((code, err), (0, b""))
        # Wrapped at 120 columns: the value's bytes are all there, in lines of at most 119.
        lines = out.decode().split("\n")
        self.assertEqual(sum(line.count("~") for line in lines), BIG)
        self.assertLessEqual(max(len(line) for line in lines), 119)

    def test_nesting_below_the_limit_is_read(self):
        # Unknown members are ignored however deep they go.
        path = self.write("c.json", '{"extra": %s, "tunnels": []}' % nested(900))
        code, out, err = run(["--mono", "--showcfg", "--config", path], timeout=60)
        self.assertEqual((code, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
