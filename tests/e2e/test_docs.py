"""Operator documentation: manual pages render cleanly and cover the program, completion, links."""
import os
import re
import shutil
import subprocess
import unittest

from qmtest import ScratchTestCase

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN1 = os.path.join(SOURCE, "docs", "man", "quillmoor.1")
MAN5 = os.path.join(SOURCE, "docs", "man", "quillmoor.json.5")
COMPLETION = os.path.join(SOURCE, "packaging", "quillmoor.bash-completion")

# Every fatal message of the program with its exit status.
FATAL_MESSAGES = [
    (1, "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."),
    (1, "The %s option is required."),
    (1, "Cannot get the absolute path to configuration file: %s."),
    (2, "Cannot find configuration file."),
    (2, "Failed read certiticate or private key files."),
    (2, "Tunnel %s listen settings is invalid."),
    (2, "Tunnel %s connect settings is invalid."),
    (3, "Failed to read configuration file: %s."),
    (3, "Failed to preprocess configuration file: %s."),
    (3, "Failed to parse configuration file: %s."),
    (3, "Displaying pass phrases requires running as root."),
    (4, "Failed to get current user."),
    (4, "Failed to get user %s information."),
    (4, "Failed to convert configuration."),
    (4, "Failed to create temporary file."),
    (4, "Failed to fetch quillmoor exectable path."),
    (4, "Failed to start daemon process."),
    (4, "Failed to start metrics endpoint: %s."),
    (4, "No tunnels were activated."),
]

CIPHER_SUITES = """rsa-rc4_128_sha rsa-3des_ede_cbc_sha rsa-aes_128_cbc_sha rsa-aes_256_cbc_sha
    rsa-aes_128_cbc_sha256 rsa-aes_128_gcm_sha256 rsa-aes_256_gcm_sha384 ecdhe_ecdsa-rc4_128_sha
    ecdhe_ecdsa-aes_128_cbc_sha ecdhe_ecdsa-aes_256_cbc_sha ecdhe_rsa-rc4_128_sha ecdhe_rsa-3des_ede_cbc_sha
    ecdhe_rsa-aes_128_cbc_sha ecdhe_rsa-aes_256_cbc_sha ecdhe_ecdsa-aes_128_cbc_sha256
    ecdhe_rsa-aes_128_cbc_sha256 ecdhe_rsa-aes_128_gcm_sha256 ecdhe_ecdsa-aes_128_gcm_sha256
    ecdhe_rsa-aes_256_gcm_sha384 ecdhe_ecdsa-aes_256_gcm_sha384 ecdhe_rsa-chacha20_poly1305_sha256
    ecdhe_ecdsa-chacha20_poly1305_sha256""".split()

SETTINGS_ERRORS = ['Unknown custom setting: "', 'Invalid custom setting: "maxVersion: ',
                   'Invalid custom setting: "minVersion: ', 'Invalid custom setting: "cipherSuites: ',
                   'Invalid custom setting: "CurvePreferences: ', 'Invalid custom setting: "SessionTicketsDisabled: ',
                   'Invalid custom setting: "DynamicRecordSizingDisabled: ']


def need(tool):
    if not shutil.which(tool):
        raise unittest.SkipTest("%s is not installed" % tool)


def render(page):
    """The page as plain text on very long lines, so that no phrase is broken."""
    need("groff")
    proc = subprocess.run(["groff", "-t", "-man", "-Tascii", "-rLL=2000n", "-rHY=0", page],
                          capture_output=True, timeout=60, check=True)
    return re.sub(r".\x08", "", proc.stdout.decode())


def sections(text):
    """Section name -> its text, whitespace folded."""
    found, name = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line.rstrip()):
            name = line.strip()
            found[name] = ""
        elif name:
            found[name] += " " + line.strip()
    return {k: re.sub(r"\s+", " ", v) for k, v in found.items()}


def message_pattern(message):
    parts = re.split(r"%[sd]", message)
    return r"\S+".join(re.escape(p) for p in parts)


def source_names(relative, pattern):
    with open(os.path.join(SOURCE, relative)) as f:
        return re.findall(pattern, f.read())


class ManualRenderingTest(unittest.TestCase):
    """groff renders both pages without a single warning, as man does at 80 columns."""

    def test_no_warnings(self):
        need("groff")
        for page in (MAN1, MAN5):
            for args in (["groff", "-man", "-ww", "-z"], ["groff", "-t", "-man", "-ww", "-z"],
                         ["groff", "-t", "-man", "-ww", "-Tutf8", "-rLL=78n", "-z"]):
                with self.subTest(page=os.path.basename(page), command=" ".join(args)):
                    proc = subprocess.run(args + [page], capture_output=True, timeout=60)
                    self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def test_tables_are_announced_to_man(self):
        # man runs tbl only for pages whose first line says so.
        for page in (MAN1, MAN5):
            with open(page) as f:
                text = f.read()
            if ".TS" in text:
                self.assertTrue(text.startswith("'\\\" t\n"), page)


class CommandPageTest(unittest.TestCase):
    """quillmoor(1) covers modes, options, exit codes, signals, files and environment."""

    @classmethod
    def setUpClass(cls):
        cls.text = render(MAN1)
        cls.sections = sections(cls.text)

    def test_sections(self):
        for name in ["NAME", "SYNOPSIS", "DESCRIPTION", "MODES", "OPTIONS", "CONFIGURATION FILE",
                     "EXIT STATUS", "SIGNALS", "FILES", "ENVIRONMENT", "SEE ALSO"]:
            self.assertIn(name, self.sections)

    def test_every_option(self):
        options = source_names("src/cli/options.cpp", r'\{"([a-z-]+)", (?:&Options::|nullptr)')
        self.assertEqual(len(options), 10)
        for name in options:
            with self.subTest(option=name):
                self.assertIn("--" + name, self.sections["OPTIONS"])
                self.assertIn("--" + name, self.sections["SYNOPSIS"])

    def test_every_fatal_message_under_its_exit_status(self):
        parts = re.split(r"(?:^| )([0-4]) (?=[A-Z])", self.sections["EXIT STATUS"])
        blocks = dict(zip(parts[1::2], parts[2::2]))
        self.assertEqual(sorted(blocks), ["0", "1", "2", "3", "4"])
        for code, message in FATAL_MESSAGES:
            with self.subTest(message=message):
                self.assertRegex(blocks[str(code)], message_pattern(message))

    def test_signals_files_environment(self):
        for signal in ("SIGINT", "SIGTERM", "SIGQUIT", "SIGHUP"):
            self.assertIn(signal, self.sections["SIGNALS"])
        for path in ("/etc/quillmoor/config.json", "~/quillmoor.json", "quillmoor-",
                     "/usr/lib/systemd/system/quillmoor.service"):
            self.assertIn(path, self.sections["FILES"])
        for signal in ("SIGUSR1",):
            self.assertIn(signal, self.sections["SIGNALS"])
        for variable in ("HOME", "TMPDIR", "PATH", "NOTIFY_SOCKET"):
            self.assertRegex(self.sections["ENVIRONMENT"], r"(^| )%s " % variable)


class ConfigurationPageTest(unittest.TestCase):
    """quillmoor.json(5) covers every key, the line syntax and the settings string."""

    @classmethod
    def setUpClass(cls):
        cls.text = render(MAN5)
        cls.sections = sections(cls.text)

    def test_every_key_of_the_configuration_records(self):
        keys = set(source_names("src/config/model.h", r'v\("([a-z_-]+)", "'))
        self.assertGreaterEqual(len(keys), 20)
        for key in sorted(keys):
            with self.subTest(key=key):
                self.assertRegex(self.sections["KEYS"], r"(^| )%s\b" % re.escape(key))

    def test_line_syntax(self):
        syntax = self.sections["SYNTAX"]
        for word in ("Comment lines", "Include lines", "Continued lines", "cut column", "Delimiter check",
                     "Invalid quotatine mark", "isn't a file"):
            self.assertIn(word, syntax)

    def test_client_auth_table(self):
        table = [line for line in self.text.splitlines() if line.strip().startswith("|")]
        first_cells = [line.split("|")[1].strip() for line in table if len(line.split("|")) > 2]
        for policy in ("request", "any", "optional", "required"):
            self.assertIn(policy, first_cells)
        self.assertTrue(any(cell.startswith("no,") for cell in first_cells))

    def test_settings_keys_values_and_errors(self):
        settings = self.sections["TLS SETTINGS"]
        for key in ("minversion", "maxversion", "nextprotos", "ciphersuites", "curvepreferences",
                    "sessionticketsdisabled", "dynamicrecordsizingdisabled"):
            self.assertRegex(settings, r"(^| )%s\b" % key)
        for value in ["ssl3.0", "tls1.0", "tls1.1", "tls1.2", "tls1.3", "p256", "p384", "p521", "x25519"]:
            self.assertIn(value, settings)
        for name in CIPHER_SUITES:
            self.assertRegex(settings, r"(^| )%s( |$)" % re.escape(name))
        for error in SETTINGS_ERRORS:
            self.assertIn(error, settings)


class CompletionTest(ScratchTestCase):
    """Bash completion offers the options, and file names after --config."""

    # Mended: --daemon, which only the launcher passes to its copy, was offered; --check was not.
    CASES = [
        # (words on the line, the last one being completed), expected replies
        (["quillmoor", ""], "--foreground --showcfg --help --version --check --show-pid --passphrase --mono --config"),
        (["quillmoor", "--d"], ""),
        (["quillmoor", "--daemon", "--"], "--show-pid --passphrase --mono --config"),
        (["quillmoor", "--ch"], "--check"),
        (["quillmoor", "-c"], "-check -config"),
        (["quillmoor", "--check", ""], "--mono --config"),
        (["quillmoor", "--mono", "--check", "--config", "a.json", "--"], "--mono --config"),
        (["quillmoor", "--showcfg", "--c"], "--config"),
        (["quillmoor", "--sh"], "--showcfg --show-pid"),
        (["quillmoor", "-m"], "-mono"),
        (["quillmoor", "--version", "--"], "--show-pid --passphrase --mono --config"),
        (["quillmoor", "-showcfg", "--pa"], "--passphrase"),
        (["quillmoor", "--config", ""], "a.json b.json conf.d"),
        (["quillmoor", "--config", "a"], "a.json"),
        (["quillmoor", "-config", "c"], "conf.d"),
        (["quillmoor", "--config", "=", "b"], "b.json"),
        (["quillmoor", "--config", "="], "a.json b.json conf.d"),
        (["quillmoor", "--config=b"], "--config=b.json"),
        (["quillmoor", "--config", "a.json", "--mo"], "--mono"),
        (["quillmoor", "--mono", "=", "f"], "false"),
        (["quillmoor", "--mono=t"], "--mono=true"),
        (["quillmoor", "--mono", "false", ""], ""),
        (["quillmoor", "--", ""], ""),
    ]

    def complete(self, words):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
                  '_quillmoor; printf "%s\\n" "${COMPREPLY[@]}"')
        proc = subprocess.run(["bash", "-c", script, "bash", COMPLETION] + words, capture_output=True,
                              cwd=self.dir, timeout=30)
        self.assertEqual(proc.stderr, b"")
        return " ".join(sorted(filter(None, proc.stdout.decode().split("\n"))))

    def test_cases(self):
        need("bash")
        self.write("a.json", "{}")
        self.write("b.json", "{}")
        self.write("conf.d/x.json", "{}")
        for words, expected in self.CASES:
            with self.subTest(words=words):
                self.assertEqual(self.complete(words), " ".join(sorted(expected.split())))

    def test_registered_for_the_command(self):
        need("bash")
        proc = subprocess.run(["bash", "-c", 'source "$1"; complete -p quillmoor', "bash", COMPLETION],
                              capture_output=True, timeout=30)
        self.assertEqual(proc.stdout, b"complete -F _quillmoor quillmoor\n")


class LinksAndScriptsTest(unittest.TestCase):
    """Links in the operator documents lead somewhere; the shell scripts parse."""

    def test_relative_links_exist(self):
        for doc in ("README.md", "docs/operations.md"):
            with open(os.path.join(SOURCE, doc)) as f:
                text = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
            for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(doc=doc, link=target):
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, os.path.dirname(doc), target)))

    def test_scripts_parse(self):
        scripts = ["examples/make-certs.sh", "examples/backends.sh", "packaging/debian/postinst",
                   "packaging/debian/prerm", "packaging/debian/postrm"]
        for script in scripts:
            with self.subTest(script=script):
                path = os.path.join(SOURCE, script)
                self.assertTrue(os.access(path, os.X_OK))
                proc = subprocess.run(["sh", "-n", path], capture_output=True, timeout=30)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        if shutil.which("shellcheck"):
            paths = [os.path.join(SOURCE, s) for s in scripts]
            proc = subprocess.run(["shellcheck", "-s", "sh"] + paths, capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stdout.decode())
            proc = subprocess.run(["shellcheck", "-s", "bash", COMPLETION], capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stdout.decode())


if __name__ == "__main__":
    unittest.main()
