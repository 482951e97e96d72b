"""The usage screen end to end: its exact bytes, always in colour, and the executable-directory line."""
import os
import shutil
import subprocess
import unittest

from qmtest import BIN, ScratchTestCase, run

BANNER_COLOUR = (b"\n\x1b[38;5;13;1mQuillmoor \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 b"build \x1b[38;5;33m6137\x1b[0m)\n")
BANNER_MONO = b"\nQuillmoor (version 1.1, build 6137)\n"


def exec_dir_line(directory):
    if directory is None:
        return b"      - \x1b[38;5;27mquillmoor.json\x1b[0m in the directory where the command is located\n"
    return (b"      - \x1b[38;5;27m" + directory + b"/quillmoor.json\x1b[0m\n"
            b"        (directory where the command is located)\n")


def usage_screen(directory):
    """The whole screen, written out; only the executable-directory line varies. The search list
    follows the search's own order (mended: the executable's directory used to come first, before
    the home directory that the search tries first)."""
    search = (b"     Specify a configuration file. By default, it uses the following files in order:\n"
              b"      - \x1b[38;5;27m~/quillmoor.json\x1b[0m\n"
              + exec_dir_line(directory) +
              b"      - \x1b[38;5;27m/etc/quillmoor/config.json\x1b[0m\n\n")
    return (
        b"\x1b[1mUsage:\x1b[0m\n\n"
        b"\x1b[1m1. \x1b[0;34;1mquillmoor\x1b[0m "
        b"\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m> "
        b"[\x1b[31m--mono\x1b[0m] [\x1b[31m--foreground\x1b[0m] [\x1b[31m--show-pid\x1b[0m] "
        b"[\x1b[31m--daemon\x1b[0m]\n\n"
        b"   Run as daemon service.\n\n"
        b"   \x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>\n" + search +
        b"   \x1b[31m--foreground\x1b[0m\n"
        b"     Running in the foreground, don't create fork process.\n\n"
        b"   \x1b[31m--show-pid\x1b[0m\n"
        b"     Display process ID.\n\n"
        b"   \x1b[31m--mono\x1b[0m\n"
        b"     Disable to colorize the output.\n\n"
        b"   \x1b[31m--daemon\x1b[0m\n"
        b"     Create fork process with configured user and group (internal used).\n\n"
        b"\x1b[1m2. \x1b[0;34;1mquillmoor\x1b[0m \x1b[31m--showcfg\x1b[0m "
        b"[\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>] "
        b"[\x1b[31m--passphrase\x1b[0m] [\x1b[31m--mono\x1b[0m]\n\n"
        b"   Display current configuration.\n\n"
        b"   \x1b[31m--showcfg\x1b[0m\n"
        b"     Show current configuration.\n\n"
        b"   \x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>\n" + search +
        b"   \x1b[31m--passphrase\x1b[0m\n"
        b"     Whether to display pass phrase when displaying configuration.\n\n"
        b"   \x1b[31m--mono\x1b[0m\n"
        b"     Disable to colorize the output.\n\n"
        b"\x1b[1m3. \x1b[0;34;1mquillmoor\x1b[0m \x1b[31m--help\x1b[0m\n\n"
        b"   Display usage.\n\n"
        b"   \x1b[31m--help\x1b[0m\n"
        b"     Display the usage.\n\n"
        b"\x1b[1m4. \x1b[0;34;1mquillmoor\x1b[0m \x1b[31m--version\x1b[0m [\x1b[31m--mono\x1b[0m]\n\n"
        b"   Display version information.\n\n"
        b"   \x1b[31m--version\x1b[0m\n"
        b"      Display version information.\n\n"
        b"   \x1b[31m--mono\x1b[0m\n"
        b"     Disable to colorize the output.\n\n"
        b"\x1b[1m5. \x1b[0;34;1mquillmoor\x1b[0m \x1b[31m--check\x1b[0m "
        b"[\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>] [\x1b[31m--mono\x1b[0m]\n\n"
        b"   Check configuration: load every file and TLS setting, bind and dial nothing.\n\n"
        b"   \x1b[31m--check\x1b[0m\n"
        b"     Check the configuration and exit.\n\n"
        b"   \x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>\n" + search +
        b"   \x1b[31m--mono\x1b[0m\n"
        b"     Disable to colorize the output.\n\n")


class UsageTest(ScratchTestCase):
    def test_help_byte_for_byte(self):
        binary = os.path.abspath(BIN)
        directory = os.path.dirname(binary).encode()
        rc, out, err = run(["--help"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, BANNER_COLOUR + b"\n" + usage_screen(directory) + b"\n")

    def test_mono_keeps_the_colours_of_the_screen(self):
        directory = os.path.dirname(os.path.abspath(BIN)).encode()
        rc, out, err = run(["--mono", "--help"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, BANNER_MONO + b"\n" + usage_screen(directory) + b"\n")

    def test_percent_in_the_directory_is_printed_unchanged(self):
        folder = os.path.join(self.dir, "odd %s %d %% dir")
        os.makedirs(folder)
        binary = os.path.join(folder, "quillmoor")
        shutil.copy2(os.path.abspath(BIN), binary)
        proc = subprocess.run([binary, "--help", "--mono"], capture_output=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout, BANNER_MONO + b"\n" + usage_screen(folder.encode()) + b"\n")

    def test_unknown_executable_directory_gives_the_fixed_line(self):
        # Argument zero names no file and PATH finds nothing, so the directory is unknown.
        env = dict(os.environ, PATH=self.dir)
        proc = subprocess.run(["quillmoor-not-on-path", "--help"], executable=os.path.abspath(BIN), env=env,
                              capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout, BANNER_COLOUR + b"\n" + usage_screen(None) + b"\n")


if __name__ == "__main__":
    unittest.main()
