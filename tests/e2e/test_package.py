"""Installation: cmake --install layouts, the systemd unit, and the Debian package on this machine."""
import fcntl
import gzip
import os
import pwd
import re
import shutil
import ssl
import stat
import subprocess
import time
import unittest

from qmservice import Backend, Daemon, exchange, not_built, wait_listening
from qmtest import BIN, ScratchTestCase, free_port

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BANNER = b"\nQuillmoor (version 1.1, build 6137)\n\n\n"
UNIT = os.path.join(SOURCE, "packaging", "quillmoor.service")
STARTER = os.path.join(SOURCE, "packaging", "config.json.example")


def starter_for(prefix):
    """The example as an install under prefix writes it: its comments name that install's files."""
    text = read(STARTER)
    if prefix in ("/usr", "/"):
        return text
    text = text.replace(b"/usr/share/doc/quillmoor/", prefix.encode() + b"/share/doc/quillmoor/")
    return text.replace(b"/etc/quillmoor", prefix.encode() + b"/etc/quillmoor")


def build_dir():
    """The build tree of the binary under test: the nearest folder above it with a CMakeCache.txt."""
    path = os.path.dirname(os.path.abspath(shutil.which(BIN) or BIN))
    while path != os.path.dirname(path):
        if os.path.exists(os.path.join(path, "CMakeCache.txt")):
            return path
        path = os.path.dirname(path)
    raise unittest.SkipTest("no build tree found for %s" % BIN)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def sh(args, timeout=120, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kwargs)


def unit_settings(text):
    """The unit's assignments as (key, value) pairs, in order."""
    return [tuple(line.split("=", 1)) for line in text.splitlines()
            if line and not line.startswith(("#", "[")) and "=" in line]


class InstallTreeTest(ScratchTestCase):
    """cmake --install puts every file in its place, under any prefix."""

    def install(self, prefix, destdir=None):
        env = dict(os.environ)
        if destdir:
            env["DESTDIR"] = destdir
        proc = sh(["cmake", "--install", build_dir(), "--prefix", prefix], env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def assertInstalled(self, root, etc, prefix, stage=""):
        """Checks the files below root; etc is the configuration directory inside root, prefix the
        one installed to and stage the DESTDIR in front of both."""
        binary = os.path.join(root, "bin", "quillmoor")
        self.assertTrue(os.access(binary, os.X_OK))
        self.assertEqual(sh([binary, "--version", "--mono"]).stdout, BANNER)
        for page, section in [("quillmoor.1", 1), ("quillmoor.json.5", 5)]:
            installed = os.path.join(root, "share", "man", "man%d" % section, page + ".gz")
            self.assertEqual(gzip.decompress(read(installed)), read(os.path.join(SOURCE, "docs", "man", page)))
        self.assertEqual(read(os.path.join(root, "share", "bash-completion", "completions", "quillmoor")),
                         read(os.path.join(SOURCE, "packaging", "quillmoor.bash-completion")))
        example = os.path.join(etc, "quillmoor", "config.json.example")
        self.assertEqual(read(example), starter_for(prefix))
        self.assertStarterFits(example, binary, stage)
        examples = os.path.join(root, "share", "doc", "quillmoor", "examples")
        for name in ["tls-termination.json", "tls-origination.json", "mutual-tls.json", "split-tunnels.json",
                     "tunnels.d/web.json", "tunnels.d/api.json", "tls-settings.json", "failover.json"]:
            self.assertEqual(read(os.path.join(examples, name)), read(os.path.join(SOURCE, "examples", name)))
        for script in ("make-certs.sh", "backends.sh"):
            self.assertTrue(os.stat(os.path.join(examples, script)).st_mode & stat.S_IXOTH, script)
        self.assertFalse(os.path.exists(os.path.join(examples, "certs")))
        return read(os.path.join(root, "lib", "systemd", "system", "quillmoor.service"), "r")

    def assertStarterFits(self, example, binary, stage):
        """Mended: the installed example ran the tunnels as root when root started it, and its
        comments named files beside it that were not there. It names the quillmoor account, and
        every file of the install that its comments name exists (the configuration and the
        certificates are the operator's to make)."""
        proc = sh([binary, "--showcfg", "--mono", "--config", example])
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertIn(b'\n    "user": "quillmoor",\n    "group": "quillmoor",\n', proc.stdout)
        comments = [line for line in read(example, "r").splitlines() if line.strip().startswith("//")]
        paths = re.findall(r"(?<![\w:/])(/[\w.-]+(?:/[\w.-]+)*)", "\n".join(comments))
        named = {path.rstrip(".") for path in paths}
        made_by_hand = [path for path in named if "/certs" in path or path.endswith("/config.json")]
        self.assertTrue(made_by_hand)
        shipped = sorted(named - set(made_by_hand))
        self.assertGreaterEqual(len(shipped), 4, shipped)  # the example, its folder and two scripts
        for path in shipped:
            self.assertTrue(os.path.exists(stage + path), path)

    def test_prefix_of_its_own(self):
        prefix = os.path.join(self.dir, "opt")
        self.install(prefix)
        unit = self.assertInstalled(prefix, prefix + "/etc", prefix)
        exec_start = dict(unit_settings(unit))["ExecStart"]
        self.assertEqual(exec_start, "%s/bin/quillmoor --foreground --mono --config %s/etc/quillmoor/config.json"
                         % (prefix, prefix))

    def test_usr_prefix_keeps_configuration_in_etc(self):
        stage = os.path.join(self.dir, "stage")
        self.install("/usr", destdir=stage)
        unit = self.assertInstalled(stage + "/usr", stage + "/etc", "/usr", stage)
        # Installed to /usr, the unit is the one in the source tree, byte for byte.
        self.assertEqual(unit, read(UNIT, "r"))


class ServiceUnitTest(ScratchTestCase):
    """The unit passes systemd's own checks and keeps its sandbox."""

    def setUp(self):
        super().setUp()
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # Point the unit at the binary under test: verify wants an executable there.
        text = read(UNIT, "r").replace("/usr/bin/quillmoor", os.path.abspath(shutil.which(BIN) or BIN))
        self.unit = self.write("quillmoor.service", text)

    def test_verify_is_silent(self):
        proc = sh(["systemd-analyze", "verify", "--man=no", self.unit])
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))

    def test_runs_the_foreground_mode_as_its_own_user(self):
        settings = unit_settings(read(UNIT, "r"))
        values = dict(settings)
        self.assertEqual(values["ExecStart"],
                         "/usr/bin/quillmoor --foreground --mono --config /etc/quillmoor/config.json")
        self.assertEqual((values["User"], values["Group"]), ("quillmoor", "quillmoor"))
        # The foreground run is the main process and sends the readiness notifications itself.
        self.assertEqual((values["Type"], values["NotifyAccess"]), ("notify", "main"))
        # A reload is the hangup signal to the main process, the one that reads the file again.
        self.assertEqual(values["ExecReload"], "/bin/kill -HUP $MAINPID")
        self.assertEqual(values["AmbientCapabilities"], "CAP_NET_BIND_SERVICE")
        self.assertEqual(values["CapabilityBoundingSet"], "CAP_NET_BIND_SERVICE")
        # Configuration errors (1 to 3) are not retried; 4 (no tunnel could listen) is.
        self.assertEqual(values["RestartPreventExitStatus"].split(), ["1", "2", "3"])

    def test_sandbox_exposure_stays_low(self):
        proc = sh(["systemd-analyze", "security", "--offline=yes", "--no-pager", self.unit])
        if proc.returncode != 0 and b"offline" in proc.stderr:
            self.skipTest("systemd-analyze security cannot check units offline here")
        m = re.search(rb"Overall exposure level for \S+: (\d+\.\d+)", proc.stdout)
        self.assertIsNotNone(m, proc.stdout + proc.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, proc.stdout.decode())


class DebianPackageTest(ScratchTestCase):
    """The .deb installs with dpkg, runs from /usr/bin, and leaves nothing behind when purged."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        for tool in ("dpkg", "dpkg-deb", "cpack"):
            if not shutil.which(tool):
                self.skipTest("%s is not installed" % tool)
        # One package test at a time on this machine, whichever build tree it runs from.
        self.lock = open("/tmp/quillmoor-package-test.lock", "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if sh(["dpkg-query", "-W", "-f=${Status}", "quillmoor"]).stdout.endswith(b" installed"):
            self.skipTest("a quillmoor package is installed here already; not touching it")
        self.user_existed = self.has_user()

    @staticmethod
    def has_user():
        try:
            pwd.getpwnam("quillmoor")
            return True
        except KeyError:
            return False

    def dpkg(self, *args):
        """dpkg, waiting a bounded time for another dpkg or apt to let go of its lock."""
        deadline = time.monotonic() + 180
        while True:
            proc = sh(["dpkg"] + list(args), timeout=300)
            if proc.returncode == 0 or b"lock" not in proc.stderr or time.monotonic() > deadline:
                return proc
            time.sleep(2)

    def build_package(self):
        out = os.path.join(self.dir, "pkg")
        proc = sh(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build_dir(), "CPackConfig.cmake")],
                  timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(debs, ["quillmoor_1.1-1_amd64.deb"] if os.uname().machine == "x86_64" else debs)
        return os.path.join(out, debs[0])

    def test_install_run_purge(self):
        deb = self.build_package()
        control = sh(["dpkg-deb", "--field", deb, "Package", "Depends"]).stdout.decode()
        self.assertIn("Package: quillmoor", control)
        self.assertRegex(control, r"Depends: .*\blibssl3\b")
        self.assertRegex(control, r"Depends: .*\blibc-ares2\b")  # backend name look-ups
        self.assertEqual(sh(["dpkg-deb", "--ctrl-tarfile", deb]).returncode, 0)

        self.addCleanup(self.dpkg, "--purge", "quillmoor")
        proc = self.dpkg("--install", deb)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

        self.assertEqual(sh(["/usr/bin/quillmoor", "--version", "--mono"]).stdout, BANNER)
        account = pwd.getpwnam("quillmoor")
        self.assertLess(account.pw_uid, 1000)
        self.assertEqual(account.pw_dir, "/nonexistent")
        etc = os.stat("/etc/quillmoor")
        self.assertEqual((etc.st_uid, stat.S_IMODE(etc.st_mode)), (0, 0o750))
        self.assertEqual(etc.st_gid, account.pw_gid)
        self.assertEqual(read("/etc/quillmoor/config.json.example"), starter_for("/usr"))
        conffiles = sh(["dpkg-query", "-W", "-f=${Conffiles}", "quillmoor"]).stdout
        self.assertIn(b"/etc/quillmoor/config.json.example", conffiles)
        if shutil.which("man"):
            for page in ("quillmoor", "quillmoor.json"):
                self.assertEqual(sh(["man", "-w", page]).returncode, 0, page)
        if shutil.which("systemd-analyze"):
            proc = sh(["systemd-analyze", "verify", "/usr/lib/systemd/system/quillmoor.service"])
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        proc = sh(["bash", "-c", "source /usr/share/bash-completion/completions/quillmoor; complete -p quillmoor"])
        self.assertEqual(proc.stdout, b"complete -F _quillmoor quillmoor\n")

        try:
            with self.subTest("the installed service carries traffic"):
                self.run_like_the_service()
        finally:  # what the newcomer added is not the package's to remove
            shutil.rmtree("/etc/quillmoor/certs", ignore_errors=True)
            if os.path.exists("/etc/quillmoor/config.json"):
                os.remove("/etc/quillmoor/config.json")

        proc = self.dpkg("--purge", "quillmoor")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        for path in ("/usr/bin/quillmoor", "/etc/quillmoor", "/usr/lib/systemd/system/quillmoor.service",
                     "/usr/share/man/man5/quillmoor.json.5.gz"):
            self.assertFalse(os.path.lexists(path), path)
        self.assertEqual(self.has_user(), self.user_existed)

    def test_purge_gives_what_stays_to_root(self):
        """Mended: keys left in /etc/quillmoor (make-certs.sh -g quillmoor) kept the group id of
        the group that the purge deleted, ready for whichever group got that id next. The purge
        gives what stays of the account's to root; nothing else changes hands."""
        deb = self.build_package()
        self.addCleanup(shutil.rmtree, "/etc/quillmoor", True)  # after the purge below
        self.addCleanup(self.dpkg, "--purge", "quillmoor")
        proc = self.dpkg("--install", deb)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        account = pwd.getpwnam("quillmoor")
        make_certs = "/usr/share/doc/quillmoor/examples/make-certs.sh"
        if not os.path.exists(make_certs):
            make_certs = os.path.join(SOURCE, "examples", "make-certs.sh")
        proc = sh([make_certs, "-g", "quillmoor", "/etc/quillmoor/certs"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open("/etc/quillmoor/certs/notes", "w") as f:  # one of the account's own
            f.write("left behind\n")
        os.chown("/etc/quillmoor/certs/notes", account.pw_uid, 0)
        before = {}
        for folder, _, files in os.walk("/etc/quillmoor"):
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                before[path] = os.lstat(path)
        self.assertEqual(os.stat("/etc/quillmoor/certs/server.key").st_gid, account.pw_gid)

        proc = self.dpkg("--purge", "quillmoor")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(self.has_user(), self.user_existed)
        self.assertFalse(os.path.exists("/etc/quillmoor/config.json.example"))
        for path, old in sorted(before.items()):
            if path == "/etc/quillmoor/config.json.example":
                continue
            with self.subTest(path=path):
                now = os.lstat(path)
                self.assertEqual(now.st_uid, 0 if old.st_uid == account.pw_uid else old.st_uid)
                self.assertEqual(now.st_gid, 0 if old.st_gid == account.pw_gid else old.st_gid)
                self.assertEqual(stat.S_IMODE(now.st_mode), stat.S_IMODE(old.st_mode))

    def run_like_the_service(self):
        """A newcomer's steps: copy the example, make its certificates, start what the unit starts
        as the user it names; only the ports are moved to free ones."""
        config, certs = "/etc/quillmoor/config.json", "/etc/quillmoor/certs"
        make_certs = "/usr/share/doc/quillmoor/examples/make-certs.sh"
        if not os.path.exists(make_certs):  # documentation excluded by the local dpkg settings
            make_certs = os.path.join(SOURCE, "examples", "make-certs.sh")
        proc = sh([make_certs, "-g", "quillmoor", certs])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listen, backend_port = free_port(), free_port()
        with open("/etc/quillmoor/config.json.example") as f:
            text = f.read().replace('"port": 8443', '"port": %d' % listen)
        with open(config, "w") as f:
            f.write(text.replace('"port": 8080', '"port": %d' % backend_port))

        values = dict(unit_settings(read("/usr/lib/systemd/system/quillmoor.service", "r")))
        argv = ["setpriv", "--reuid=" + values["User"], "--regid=" + values["Group"], "--init-groups", "--"]
        daemon = Daemon(argv + values["ExecStart"].split())
        self.addCleanup(daemon.stop)
        backend = Backend(backend_port, "service")
        self.addCleanup(backend.stop)
        if not daemon.wait_started():
            rc, _ = daemon.stop()
            if not_built(rc, daemon.err):
                self.skipTest("the tunnel engine is not built yet")
            self.fail("the service did not start: %r" % daemon.err)
        wait_listening(listen)
        context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        self.assertEqual(exchange(listen, context=context), b"service:ping")
        rc, _ = daemon.stop()
        self.assertEqual(rc, 0, daemon.err)


if __name__ == "__main__":
    unittest.main()
