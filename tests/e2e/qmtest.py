"""Shared helpers for the end-to-end tests: run the real binary, scratch folders, free ports."""
import os
import random
import socket
import subprocess
import tempfile
import time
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


_handed_out = set()
_pick = random.SystemRandom()  # parallel test processes must not pick in step
# Ports handed out by any test process of this machine in the last minutes: one file each. A
# port that was free when checked can otherwise be picked by a test running beside this one
# before either daemon binds it.
_CLAIMS = os.path.join(tempfile.gettempdir(), "qm-e2e-ports")
_CLAIM_SECONDS = 600


def _claim(port):
    """True when this process may use port: no other claimed it in the last ten minutes."""
    os.makedirs(_CLAIMS, exist_ok=True)
    path = os.path.join(_CLAIMS, str(port))
    try:
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    except FileExistsError:
        try:
            if time.time() - os.stat(path).st_mtime < _CLAIM_SECONDS:
                return False
            os.utime(path)  # a stale claim: renewed for this process
            return True
        except OSError:
            return False
    os.close(fd)
    return True


def _below_ephemeral_range():
    """Ports under the kernel's range for outgoing connections, or None."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return (max(1024, low - 12000), low - 1) if low > 3072 else None


def free_port(host="127.0.0.1"):
    """A loopback port that was free a moment ago. It lies below the ephemeral range: a port
    from bind(0) can be taken, before the daemon binds it, by any outgoing connection of this
    test or of one running beside it, and the daemon then fails with "address already in use".
    Never the same port twice in one process."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    span = _below_ephemeral_range()
    for _ in range(500 if span else 0):
        port = _pick.randint(*span)
        if port in _handed_out or not _claim(port):
            continue
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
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
