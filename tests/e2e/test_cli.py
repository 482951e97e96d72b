"""Command line end to end: banner bytes, exclusion rule, parser exit codes."""
import unittest

from qmtest import run

BANNER_MONO = b"\nQuillmoor (version 1.1, build 6137)\n"
BANNER_COLOUR = (b"\n\x1b[38;5;13;1mQuillmoor \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 b"build \x1b[38;5;33m6137\x1b[0m)\n")
EXCLUSIVE = b"Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."


class VersionTest(unittest.TestCase):
    def test_version_forms(self):
        for args, expected in [
            (["--version", "--mono"], BANNER_MONO + b"\n\n"),
            (["-version", "-mono=true"], BANNER_MONO + b"\n\n"),
            (["--version"], BANNER_COLOUR + b"\n\n"),
            (["--mono=1", "--version", "--", "--help"], BANNER_MONO + b"\n\n"),
        ]:
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual((rc, out, err), (0, expected, b""))


class ExclusionTest(unittest.TestCase):
    def test_two_modes_exit_1_before_banner(self):
        rc, out, err = run(["--help", "--version", "--mono"])
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"\n")
        self.assertEqual(err, b"ABORTED: " + EXCLUSIVE + b"\n")

    def test_colour_form(self):
        rc, out, err = run(["--foreground", "--daemon"])
        self.assertEqual((rc, out), (1, b"\n"))
        self.assertEqual(err, b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + EXCLUSIVE + b"\x1b[0m\n")

    def test_non_mode_options_combine(self):
        rc, out, _ = run(["--version", "--show-pid", "--passphrase", "--mono", "--config", "x"])
        self.assertEqual((rc, out), (0, BANNER_MONO + b"\n\n"))


class ParserTest(unittest.TestCase):
    def test_rejected_command_lines_exit_2_with_listing(self):
        for args in (["--nosuch"], ["--config"], ["--mono=yes"], ["---mono"], ["-=x"], ["--mono="]):
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual((rc, out), (2, b""))
                self.assertIn(b"Usage of quillmoor:", err)
                self.assertIn(b"Specify a configuration file.", err)

    def test_h_prints_listing_and_exits_0(self):
        for flag in ("-h", "--h"):
            rc, out, err = run([flag])
            self.assertEqual((rc, out), (0, b""))
            self.assertTrue(err.startswith(b"Usage of quillmoor:\n"))

    def test_parsing_stops_at_first_non_option(self):
        # "false" is not an option, so --version after it is never read: the launcher runs.
        rc, out, err = run(["--mono", "false", "--version"], env={"HOME": "/nonexistent-home"})
        self.assertEqual(rc, 2)
        self.assertEqual(out, BANNER_MONO + b"\n\n")
        self.assertEqual(err, b"ABORTED: Cannot find configuration file.\n")

    def test_last_occurrence_wins(self):
        rc, out, _ = run(["--version=true", "--version=false", "--help=0", "--version", "--mono"])
        self.assertEqual((rc, out), (0, BANNER_MONO + b"\n\n"))


if __name__ == "__main__":
    unittest.main()
