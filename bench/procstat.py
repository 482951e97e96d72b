"""CPU time and memory of a process tree, read from /proc; the tree and the ending of what a
tunnel leaves behind are the tests' own helpers (tests/e2e/qmproc.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from qmproc import adopt_orphans, children_of, end_orphans, process_tree as tree  # noqa: E402,F401

TICK = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    # The command name may hold blanks and parentheses; the fields start after the last ")".
    return text[text.rindex(")") + 2:].split()


def cpu_seconds(root):
    """User plus system time of the tree, in seconds (threads that ended included)."""
    total = 0
    for pid in tree(root):
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        total += int(f[11]) + int(f[12])  # utime, stime
    return total / TICK


def memory_kib(root):
    """(RSS, PSS) of the tree in KiB, from smaps_rollup."""
    rss = pss = 0
    for pid in tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def listening(port):
    """Whether some socket listens on the loopback TCP port."""
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[1].endswith(want) and parts[3] == "0A":
                        return True
        except OSError:
            continue
    return False
