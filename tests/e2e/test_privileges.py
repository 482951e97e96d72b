"""Privileges and secrets of the launcher and its daemon child: the child's ids and groups read
from /proc, the hand-off file's mode, owner and removal on every path, no pass phrase or key
text on standard error or standard output, and the memory of the daemon and its workers out of
reach of the account's other processes."""
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from qmproc import AS_ROOT, NOBODY, adopt_orphans, as_nobody, end_child, parent_of, process_tree, signal_child
from qmtest import BIN, ScratchTestCase, free_port
from qmtunnel import echo_handler, listening

WAIT = 20
PASS = "Quill-pass-7f3a"


needs_root = unittest.skipUnless(AS_ROOT, "needs root and the account nobody with the group nogroup")

# Stands in for the executable: the launcher starts the path of its argument zero, so the child
# runs this first. It records the child's ids and the hand-off file ($3), runs the test's extra
# step, then becomes the daemon.
WRAPPER = """#!/bin/sh
{{ grep -E '^(Uid|Gid|Groups):' /proc/$$/status; stat -c 'handoff %a %U %G' "$3"; }} >"{record}"
{extra}
exec "{real}" "$@"
"""


# Run as nobody: tries to open the memory of each pid given, as a debugger of the same account
# would, and prints what came of it.
PROBE = """
import errno, json, sys
seen = {}
for pid in sys.argv[1:]:
    try:
        open("/proc/%s/mem" % pid, "rb").close()
        seen[pid] = "open"
    except OSError as e:
        seen[pid] = errno.errorcode.get(e.errno, str(e.errno))
print(json.dumps(seen))
"""


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def gone(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return "\nState:\tZ" in f.read()
    except FileNotFoundError:
        return True


class Echo:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)  # so that the accept loop sees a close soon
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(WAIT)
                try:
                    echo_handler(conn)
                except OSError:
                    pass


class LauncherCase(ScratchTestCase):
    """A scratch folder that the configured user can enter, with a world-writable TMPDIR, an
    encrypted key whose pass phrase stands in the configuration, and a wrapper executable. The
    test adopts the daemon children that its launchers leave, so that it may end them."""

    wrapper_extra = ""

    def setUp(self):
        super().setUp()
        adopt_orphans()
        os.chmod(self.dir, 0o755)
        self.tmp = os.path.join(self.dir, "tmp")
        self.records = os.path.join(self.dir, "records")
        for d in (self.tmp, self.records):
            os.makedirs(d)
            os.chmod(d, 0o1777)
        self.record = os.path.join(self.records, "child")
        self.wrapper = self.write("bin/quillmoor", WRAPPER.format(record=self.record, real=os.path.abspath(BIN),
                                                                  extra=self.wrapper_extra), mode=0o755)
        os.chmod(os.path.dirname(self.wrapper), 0o755)
        self.key = os.path.join(self.dir, "server.key")
        self.cert = os.path.join(self.dir, "server.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-passout", "pass:" + PASS, "-keyout", self.key, "-out", self.cert, "-days", "2",
                        "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
        with open(self.key) as f:
            self.key_lines = [line for line in f.read().splitlines() if not line.startswith("-----")]
        for path in (self.key, self.cert):
            os.chmod(path, 0o644)  # a launcher without rights reads them too
        self.children = []

    def tearDown(self):
        for pid in self.children:
            end_child(pid, signal.SIGKILL)  # only while it is still this test's child
        super().tearDown()

    def config(self, user="nobody", group="nogroup"):
        """One TLS tunnel whose key needs the pass phrase given here; returns (path, port)."""
        port = free_port()
        pair = {"cert": self.cert, "key": self.key, "passphrase": PASS}
        text = json.dumps({"user": user, "group": group, "tunnels": [{
            "listen": {"address": "127.0.0.1", "port": port, "certs": [pair]},
            "connect": {"address": "127.0.0.1", "port": self.echo_port}}]}, indent=1)
        return self.write("config.json", text, mode=0o644), port

    def launch(self, config, argv0=None, preexec_fn=None, env=None):
        """Runs the launcher; returns (exit code, stdout, stderr) once it has ended. Its output
        goes to files, which the daemon child inherits and keeps open."""
        out_path, err_path = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
        full_env = dict(os.environ, TMPDIR=self.tmp)
        full_env.update(env or {})
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([argv0 or self.wrapper, "--mono", "--show-pid", "--config", config],
                                    executable=os.path.abspath(BIN), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, env=full_env, preexec_fn=preexec_fn, cwd=self.dir)
            code = proc.wait(timeout=WAIT)
        self.out_path, self.err_path = out_path, err_path
        return code, self.read(out_path), self.read(err_path)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def child_pid(self):
        wait_until(lambda: re.search(rb"Quillmoor PID: (\d+)", self.read(self.out_path)), "the child's PID line")
        pid = int(re.search(rb"Quillmoor PID: (\d+)", self.read(self.out_path)).group(1))
        # The launcher has ended, so its child is this test's (setUp): a printed pid is not
        # signalled on its word alone.
        self.assertEqual(parent_of(pid), os.getpid(), "the PID line names no child of the test")
        self.children.append(pid)
        return pid

    def handoff_files(self):
        return [name for name in os.listdir(self.tmp) if name.startswith("quillmoor-")]

    def assertNoSecrets(self, *texts):
        for text in texts:
            self.assertNotIn(PASS.encode(), text)
            for line in self.key_lines:
                if len(line) >= 16:
                    self.assertNotIn(line.encode(), text)


@needs_root
class ChildIdentity(LauncherCase):
    def setUp(self):
        self.echo = Echo()
        self.echo_port = self.echo.port
        super().setUp()

    def test_child_runs_as_configured_user_without_groups(self):
        config, port = self.config()
        code, out, err = self.launch(config)
        # The child writes into the same standard error; the launcher itself reports nothing.
        self.assertEqual(code, 0, err)
        self.assertNotIn(b"ABORTED", err)
        self.assertNotIn(b"WARNING", err)
        pid = self.child_pid()
        uid, gid = NOBODY
        ids = "\t%d\t%d\t%d\t%d" % (uid, uid, uid, uid), "\t%d\t%d\t%d\t%d" % (gid, gid, gid, gid)

        # The daemon itself, as it runs.
        wait_until(lambda: b"Start successfully." in self.read(self.err_path), "the child's start")
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        self.assertEqual(status["Uid"], ids[0])
        self.assertEqual(status["Gid"], ids[1])
        self.assertEqual(status["Groups"].strip(), "")

        # The child before it read the hand-off file: the same ids, and the file private to it.
        with open(self.record) as f:
            record = f.read()
        self.assertIn("Uid:" + ids[0] + "\n", record)
        self.assertIn("Gid:" + ids[1] + "\n", record)
        self.assertRegex(record, r"Groups:\s*\n")
        self.assertIn("handoff 600 nobody nogroup\n", record)

        # The file is gone once the tunnels run, and they run. "Start successfully." comes before
        # the listeners listen.
        self.assertEqual(self.handoff_files(), [])
        wait_until(lambda: listening(port), "the tunnel to listen")
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with ctx.wrap_socket(raw) as conn:
                conn.sendall(b"through the tunnel")
                self.assertEqual(conn.recv(100), b"through the tunnel")
        self.assertTrue(signal_child(pid, os.getpid(), signal.SIGTERM))
        wait_until(lambda: gone(pid), "the child's end")
        self.assertNoSecrets(self.read(self.out_path), self.read(self.err_path))

    def test_memory_of_daemon_and_workers_is_closed_to_their_own_account(self):
        """They hold the decrypted keys: another process of the account they run as cannot open
        their memory (nor does a core file carry it). A process of that account that did not
        forbid it shows that the account could otherwise."""
        config, port = self.config()
        code, out, err = self.launch(config)
        self.assertEqual(code, 0, err)
        pid = self.child_pid()
        wait_until(lambda: listening(port), "the tunnel to listen")
        wait_until(lambda: len(process_tree(pid)) > 1, "the workers")
        daemon = [str(p) for p in process_tree(pid)]
        control = subprocess.Popen(["sleep", "60"], preexec_fn=as_nobody, stdin=subprocess.DEVNULL)
        try:
            probe = subprocess.run(["python3", "-c", PROBE, str(control.pid)] + daemon, preexec_fn=as_nobody,
                                   capture_output=True, timeout=WAIT, cwd="/", stdin=subprocess.DEVNULL)
        finally:
            control.kill()
            control.wait(WAIT)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        seen = json.loads(probe.stdout)
        if seen.pop(str(control.pid)) != "open":
            self.skipTest("this system keeps every process from reading another's memory")
        self.assertEqual(set(seen), set(daemon))
        for p, result in seen.items():
            self.assertIn(result, ("EACCES", "EPERM"), "daemon process %s (the daemon is %d)" % (p, pid))


@needs_root
class HandoffFileOnFailurePaths(LauncherCase):
    def setUp(self):
        self.echo_port = 9  # never dialled
        super().setUp()

    def test_launcher_without_rights_cannot_hand_the_file_over(self):
        config, _ = self.config(user="root", group="root")
        code, out, err = self.launch(config, preexec_fn=as_nobody)
        self.assertEqual(code, 4, err)
        self.assertTrue(err.startswith(b"ABORTED: Failed to create temporary file.\n"), err)
        self.assertEqual(self.handoff_files(), [])
        self.assertNoSecrets(out, err)

    def test_child_that_cannot_be_started(self):
        # The stand-in executable is root's alone: the child, already nobody, cannot run it.
        os.chmod(self.wrapper, 0o700)
        config, _ = self.config()
        code, out, err = self.launch(config)
        self.assertEqual(code, 4, err)
        self.assertTrue(err.startswith(b"ABORTED: Failed to start daemon process.\n"), err)
        self.assertEqual(self.handoff_files(), [])
        self.assertNoSecrets(out, err)

    def test_executable_that_cannot_be_found(self):
        config, _ = self.config()
        code, out, err = self.launch(config, argv0="quillmoor-not-on-the-path", env={"PATH": self.records})
        self.assertEqual(code, 4, err)
        self.assertTrue(err.startswith(b"ABORTED: Failed to fetch quillmoor exectable path.\n"), err)
        self.assertEqual(self.handoff_files(), [])
        self.assertNoSecrets(out, err)



@needs_root
class UnreadableHandoffFile(LauncherCase):
    # The stand-in spoils the file's text, as the child sees it, before the daemon reads it.
    wrapper_extra = 'printf \'{\\n "tunnels": null\\n}\' >"$3"'

    def setUp(self):
        self.echo_port = 9
        super().setUp()

    def test_child_that_cannot_read_the_handoff_file_removes_it(self):
        config, _ = self.config()
        code, out, err = self.launch(config)
        # The launcher waits for its child and ends with the child's code, after its report.
        self.assertEqual(code, 3, err)
        self.assertIn(b"ABORTED: Failed to read configuration file: ", self.read(self.err_path))
        self.assertIn(b"Invalid right delimiter (}]) in line 3", self.read(self.err_path))
        self.assertEqual(self.handoff_files(), [])
        self.assertNoSecrets(self.read(self.out_path), self.read(self.err_path))


class SecretsInMessages(LauncherCase):
    """Failures around the key never show its pass phrase or its text."""

    def setUp(self):
        self.echo_port = 9
        super().setUp()

    def test_wrong_pass_phrase_and_bad_pairs(self):
        other = os.path.join(self.dir, "other.key")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", other],
                       check=True, capture_output=True, timeout=60)
        cases = {
            "wrong pass phrase": (self.key, PASS + "x"),
            "key of another certificate": (other, PASS),
            "key text as certificate": (self.key, PASS),
        }
        for name, (key, phrase) in cases.items():
            with self.subTest(case=name):
                cert = self.key if name == "key text as certificate" else self.cert
                text = ('{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d, "certs": '
                        '[{"cert": "%s", "key": "%s", "passphrase": "%s"}]}, "connect": {"address": "127.0.0.1", '
                        '"port": 9}}]}' % (free_port(), cert, key, phrase))
                config = self.write("bad.json", text)
                proc = subprocess.run([BIN, "--mono", "--foreground", "--config", config], capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=WAIT, env=dict(os.environ, TMPDIR=self.tmp))
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(b"ABORTED: ", proc.stderr)
                self.assertNoSecrets(proc.stdout, proc.stderr)
                self.assertNotIn(phrase.encode(), proc.stderr)


    def test_daemon_child_reports_undecodable_pairs_without_their_texts(self):
        with open(self.cert) as c, open(self.key) as k:
            pair = {"cert": self.cert, "key": self.key, "cert_pem": c.read(), "key_pem": k.read()}
        for name, phrase in (("wrong pass phrase", PASS + "x"), ("no pass phrase", "")):
            with self.subTest(case=name):
                pair["passphrase"] = phrase
                config = self.write("child.json", json.dumps({"tunnels": [{
                    "listen": {"address": "127.0.0.1", "port": free_port(), "certs": [pair]},
                    "connect": {"address": "127.0.0.1", "port": 9}}]}))
                proc = subprocess.run([BIN, "--mono", "--daemon", "--config", config], capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=WAIT)
                self.assertEqual(proc.returncode, 4, proc.stderr)
                self.assertIn(b"WARNING: Failed to load server certificate: " + self.cert.encode(), proc.stderr)
                self.assertNoSecrets(proc.stdout, proc.stderr)
                if phrase:
                    self.assertNotIn(phrase.encode(), proc.stderr)


if __name__ == "__main__":
    unittest.main()
