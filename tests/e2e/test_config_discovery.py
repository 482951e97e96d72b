"""Finding and reading the configuration file end to end: search order, --config, exit codes."""
import os
import subprocess
import unittest

from qmtest import BIN, ScratchTestCase

SYSTEM_CONFIG = "/etc/quillmoor/config.json"
NOT_FOUND = b"ABORTED: Cannot find configuration file.\n"
GOOD = '{\n "user": "",\n "tunnels": []\n}\n'
BAD = '{\n "user": "a"\n "group": "b"\n}\n'  # missing comma: delimiter error in line 3
needs_no_system_config = unittest.skipIf(os.path.exists(SYSTEM_CONFIG), SYSTEM_CONFIG + " exists on this machine")


# The launcher goes on after a successful read. A temporary directory that does not exist stops
# it at the hand-off file, before any daemon child starts, so a good read shows as that stop.
READ_OK = b"ABORTED: Failed to create temporary file.\n         Error: "


def read_failure(path, error):
    return ("ABORTED: Failed to read configuration file: %s.\n         Error: %s.\n" % (path, error)).encode()


class DiscoveryTestCase(ScratchTestCase):
    """HOME, TMPDIR and the executable's directory all point into the scratch folder."""

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.dir, "home")
        self.bindir = os.path.join(self.dir, "bin")
        for d in (self.home, self.bindir, os.path.join(self.dir, "tmp")):
            os.makedirs(d)
        # The executable's directory is taken lexically from argument zero, so a link will do.
        self.exe = os.path.join(self.bindir, "quillmoor")
        os.symlink(os.path.abspath(BIN), self.exe)

    def launch(self, args=(), env=None, argv0=None, cwd=None):
        full_env = dict(os.environ, HOME=self.home, TMPDIR=os.path.join(self.dir, "no-tmp"))
        full_env.update(env or {})
        proc = subprocess.run([argv0 or self.exe, "--mono"] + list(args), executable=self.exe,
                              capture_output=True, env=full_env, cwd=cwd or self.dir,
                              stdin=subprocess.DEVNULL, timeout=30)
        return proc.returncode, proc.stderr

    def assertReadOk(self, result, warnings=b""):
        rc, err = result
        self.assertEqual(rc, 4, err)
        self.assertTrue(err.startswith(warnings + READ_OK), err)

    def home_file(self, text):
        return self.write("home/quillmoor.json", text)

    def exec_file(self, text):
        return self.write("bin/quillmoor.json", text)


class SearchOrderTest(DiscoveryTestCase):
    @needs_no_system_config
    def test_nothing_found_prints_only_that(self):
        self.assertEqual(self.launch(), (2, NOT_FOUND))

    def test_home_file_wins(self):
        self.home_file(GOOD)
        self.exec_file(BAD)
        self.assertReadOk(self.launch())

    def test_executable_directory_next(self):
        path = self.exec_file(BAD)
        self.assertEqual(self.launch(),
                         (3, read_failure(path, 'Invalid quotatine mark (") in line 3 of file ' + path)))

    def test_home_include_resolved_in_home(self):
        self.write("home/conf.d", ' "tunnels": []\n')
        self.home_file("{\n %conf.d/\n}\n")
        self.exec_file(BAD)
        self.assertReadOk(self.launch())

    def test_missing_include_counts_as_absent(self):
        self.home_file("{\n%missing.json\n}\n")
        path = self.exec_file(BAD)
        rc, err = self.launch()
        self.assertEqual(rc, 3)
        self.assertEqual(err, read_failure(path, 'Invalid quotatine mark (") in line 3 of file ' + path))

    @needs_no_system_config
    def test_missing_includes_everywhere_means_not_found(self):
        self.home_file("{\n%missing.json\n}\n")
        self.exec_file("{\n%sub/missing.json\n}\n")
        self.assertEqual(self.launch(), (2, NOT_FOUND))

    def test_candidate_failures_stop_with_3(self):
        os.makedirs(os.path.join(self.dir, "home/conf.d"))
        path = os.path.join(self.home, "quillmoor.json")
        cases = [
            ("directory", None, path + " isn't a file"),
            ("directory include", "{\n%conf.d\n}", os.path.join(self.home, "conf.d") + " isn't a file"),
            ("decoding", '{"tunnels": {}}', "json: cannot unmarshal object into tunnels of type array"),
            ("empty file", "", "parse error at end of file " + path + ": syntax error while parsing value - "
                               "unexpected end of input; expected '[', '{', or a literal"),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                if text is None:
                    os.makedirs(path)
                else:
                    self.home_file(text)
                self.exec_file(GOOD)
                self.assertEqual(self.launch(), (3, read_failure(path, error)))
                if text is None:
                    os.rmdir(path)

    @unittest.skipIf(os.geteuid() == 0, "root reads any file")
    def test_unreadable_candidate(self):
        path = self.home_file(GOOD)
        os.chmod(path, 0)
        self.exec_file(GOOD)
        self.assertEqual(self.launch(), (3, read_failure(path, "open %s: Permission denied" % path)))


class DirectoryWarningsTest(DiscoveryTestCase):
    @needs_no_system_config
    def test_home_not_found_warns_and_goes_on(self):
        empty_path = os.path.join(self.dir, "nobin")
        os.makedirs(empty_path)
        rc, err = self.launch(env={"HOME": "", "PATH": empty_path})
        self.assertEqual(rc, 2)
        self.assertEqual(err, b'WARNING: Failed to fetch home path.\n'
                              b'         Error: exec: "sh": executable file not found in $PATH.\n' + NOT_FOUND)

    def test_home_not_found_then_executable_directory(self):
        empty_path = os.path.join(self.dir, "nobin")
        os.makedirs(empty_path)
        self.exec_file(GOOD)
        rc, err = self.launch(env={"HOME": "", "PATH": empty_path})
        self.assertEqual(rc, 4)
        self.assertTrue(err.startswith(b"WARNING: Failed to fetch home path.\n"), err)
        self.assertIn(b"\n" + READ_OK, err)

    @needs_no_system_config
    def test_executable_not_found_warns(self):
        rc, err = self.launch(argv0="quillmoor-not-in-path", env={"PATH": self.home})
        self.assertEqual(rc, 2)
        self.assertEqual(err, b'WARNING: Failed to fetch executable path.\n'
                              b'         Error: exec: "quillmoor-not-in-path": executable file not found in $PATH.\n'
                              + NOT_FOUND)

    def test_executable_directory_not_needed_when_home_file_exists(self):
        self.home_file(GOOD)
        self.assertReadOk(self.launch(argv0="quillmoor-not-in-path", env={"PATH": self.home}))


class ExplicitConfigTest(DiscoveryTestCase):
    def test_missing_file_is_3_and_search_not_tried(self):
        self.home_file(GOOD)
        for value, shown in [("conf/missing.json", os.path.join(self.dir, "conf/missing.json")),
                             ("./a/../missing.json", os.path.join(self.dir, "missing.json")),
                             (os.path.join(self.dir, "abs.json"), os.path.join(self.dir, "abs.json"))]:
            with self.subTest(value):
                rc, err = self.launch(["--config", value])
                self.assertEqual(rc, 3)
                self.assertEqual(err, read_failure(shown, "stat %s: No such file or directory" % shown))

    def test_failures_name_the_absolute_path(self):
        os.makedirs(os.path.join(self.dir, "conf/dir.json"))
        self.write("conf/inc.json", "{\n%gone.json\n}")
        self.write("conf/port.json", '{"tunnels": [{"listen": {"port": "443"}}]}')
        self.write("conf/nested.json", "{\n %sub/part.json\n}")
        self.write("conf/sub/part.json", ' "user": null\n ,"group": ""\n')
        conf = os.path.join(self.dir, "conf")
        for name, error in [
            ("nested.json", "Invalid comma (,) in line 2 of file %s/sub/part.json" % conf),
            ("dir.json", conf + "/dir.json isn't a file"),
            ("inc.json", "stat %s/gone.json: No such file or directory" % conf),
            ("port.json", "json: cannot unmarshal string into tunnels[0].listen.port of type int32"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.launch(["--config", "conf/" + name]),
                                 (3, read_failure(conf + "/" + name, error)))

    def test_extended_json_reads(self):
        self.write("conf/tunnels.json", """ "tunnels": [
  {
   # the public side
   "listen": {"address": "0.0.0.0", "port": 8443,
    "custom": "minversion: tls1.2; \\
               maxversion: tls1.3"
   },
   // the backend
   "connect": {"address": "127.0.0.1", "port": 80, "Timeout": 5}
  }
 ]
""")
        self.write("conf/main.json", '{\r\n "user": "nobody",\r\n%tunnels.json/\r\n}\r\n')
        self.assertReadOk(self.launch(["--config", "conf/main.json"]))

    def test_relative_name_reads(self):
        self.write("conf/q.json", GOOD)
        self.home_file(BAD)
        self.assertReadOk(self.launch(["--config", "conf/q.json"]))
        self.assertReadOk(self.launch(["-config=q.json"], cwd=os.path.join(self.dir, "conf")))

    def test_no_current_directory_is_1(self):
        gone = os.path.join(self.dir, "gone")
        os.makedirs(gone)
        proc = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" --mono --config x.json',
                               "sh", gone, self.exe], capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"ABORTED: Cannot get the absolute path to configuration file: x.json.\n"
                                      b"         Error: getwd: No such file or directory.\n")


if __name__ == "__main__":
    unittest.main()
