"""Shared helpers for the end-to-end tests: run the real binary, scratch folders, free ports."""
import os
import socket
import subprocess
import tempfile
import unittest

BIN = os.environ.get("QUILLMOOR_BIN", "quillmoor")


def run(args, env=None, input=None, timeout=30, cwd=None):
    """Runs the binary with args; returns (exit code, stdout bytes, stderr bytes)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([BIN] + list(args), input=input, capture_output=True,
                          env=full_env, timeout=timeout, cwd=cwd,
                          stdin=None if input is not None else subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def free_port(host="127.0.0.1"):
    """A loopback port that was free a moment ago."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class ScratchTestCase(unittest.TestCase):
    """A test case with a fresh scratch folder in self.dir, removed afterwards."""

    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory(prefix="qm-e2e-")
        self.dir = self._scratch.name

    def tearDown(self):
        self._scratch.cleanup()

    def write(self, name, text, mode=None):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w" if isinstance(text, str) else "wb") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path
