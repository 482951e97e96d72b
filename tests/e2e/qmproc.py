"""Processes below the ones a test started, found through their parent ids in /proc, and the only
way the tests signal them.

A test signals a process it holds a handle to (a Popen), or a process that /proc shows to be a
child of one it started. A pid found any other way (a socket's owner, a name, a line of output)
may belong to anybody on a shared machine, and any pid that was read earlier may have been
reused since: signal_child checks the parent again after pinning the process with a pidfd."""
import ctypes
import grp
import os
import pwd
import signal
import time

WAIT = 10  # seconds any single wait may take


def account(user, group):
    """(uid, gid) of a user and a group, or None when either is unknown."""
    try:
        return pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid
    except KeyError:
        return None


# The unprivileged account that tests as root run processes as; AS_ROOT tells whether they can.
NOBODY = account("nobody", "nogroup")
AS_ROOT = os.geteuid() == 0 and NOBODY is not None


def as_nobody():
    """For preexec_fn: the process becomes nobody, without supplementary groups."""
    os.setgroups([])
    os.setgid(NOBODY[1])
    os.setuid(NOBODY[0])


def parent_of(pid):
    """The parent pid of pid as /proc shows it now (a zombie's too), or None when there is no pid."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            # The command name may hold blanks and parentheses: the fields start after the last ")".
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def _parents():
    """pid -> parent pid of every process, read in one pass over /proc."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            ppid = parent_of(int(entry))
            if ppid is not None:
                table[int(entry)] = ppid
    return table


def children_of(parent):
    """The processes whose parent is parent, in pid order."""
    return sorted(pid for pid, ppid in _parents().items() if ppid == parent)


def process_tree(root):
    """root and every process below it, parents before children: each one is taken only as a
    child, by its parent id, of one taken before it."""
    children = {}
    for pid, ppid in _parents().items():
        children.setdefault(ppid, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop(0)
        tree.append(pid)
        todo.extend(sorted(children.get(pid, [])))
    return tree


def signal_child(pid, parent, sig):
    """Sends sig to pid if /proc shows it a child of parent; returns whether it was sent.

    The pidfd pins the process first: if pid ends and is reused after the check, the signal goes
    to the ended process (and fails) instead of to the newcomer. parent must be a process that
    cannot be reused meanwhile, such as a child the caller has not collected yet."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    except (AttributeError, OSError):  # no pidfds here: the check right before the signal must do
        if parent_of(pid) != parent:
            return False
        try:
            os.kill(pid, sig)
            return True
        except ProcessLookupError:
            return False
    try:
        if parent_of(pid) != parent:
            return False
        signal.pidfd_send_signal(fd, sig)
        return True
    except ProcessLookupError:
        return False
    finally:
        os.close(fd)


def adopt_orphans():
    """Makes this process the one that its orphaned descendants are handed to, as init is
    otherwise: a launcher's daemon child, once the launcher has ended, stays a child of the test
    and can be checked as one. Orphans that end must then be collected with reap."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(err))


def reap(pid, timeout=WAIT):
    """Waits a bounded time for this process's child pid to end and collects it. Returns its wait
    status, or None when it still runs or is not a child of this process (any more)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done:
            return status
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


def end_child(pid, sig=signal.SIGTERM, timeout=WAIT):
    """Ends pid, a child of this process that no Popen holds (an adopted orphan): sig, then
    SIGKILL if it is still there after timeout, and collects it. Nothing happens when pid is not
    a child of this process. Whatever it forked and leaves behind is ended the same way."""
    me = os.getpid()
    if parent_of(pid) != me:
        return
    below = process_tree(pid)[1:]
    signal_child(pid, me, sig)
    if reap(pid, timeout) is None and signal_child(pid, me, signal.SIGKILL):
        reap(pid, timeout)
    end_orphans(below, timeout)


def end_orphans(pids, timeout=WAIT):
    """Kills and collects those of pids, the processes below one that has ended, that were handed
    to this process as orphans (see adopt_orphans). One whose parent is still one of them is
    waited for, since it is handed over when that parent ends; any other pid is left alone, as
    it is no longer the process it was."""
    me, left = os.getpid(), set(pids)
    deadline = time.monotonic() + timeout
    while left and time.monotonic() < deadline:
        for pid in sorted(left):
            ppid = parent_of(pid)
            if ppid == me:
                signal_child(pid, me, signal.SIGKILL)
                if reap(pid, 0) is None:
                    continue
            elif ppid in left:
                continue
            left.discard(pid)
        if left:
            time.sleep(0.01)
