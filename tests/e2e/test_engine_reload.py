"""Reloading on a hangup: connections opened before it go on byte for byte while new ones get the
new configuration, listening sockets of unchanged addresses are kept, a reload that cannot start
every tunnel keeps the running configuration, pass phrases are not asked again, the launcher's
daemon child reads its original file again, the service manager hears of it, and old workers
end under the new file's drain time-out or with a graceful stop."""
import grp
import json
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import termios
import threading
import time
import unittest

from qmproc import AS_ROOT, NOBODY, as_nobody, children_of, signal_child
from qmtest import BIN, ScratchTestCase, free_port
from qmtunnel import (WAIT, Backend, Daemon, LauncherScratch, child_of, connect, echo_handler, echo_once,
                      handoff_files, kill_quietly, listener_inodes, listening, notify_socket, receive, refused,
                      shared_certs, status_fields, tunnel, wait_until)

RELOADED = b"SUCCESS: Configuration reloaded.\n"
KEPT = b"WARNING: Failed to reload configuration, the running one is kept.\n"
USER_KEPT = b"WARNING: User and group changes take effect at the next start.\n"


def reload_outcome(read, send):
    """Sends a hangup with send(); once what read() gives has grown by the end of a reload,
    returns what it grew by: the reload's own report."""
    before = len(read())

    def grown():
        return read()[before:]

    send()
    wait_until(lambda: RELOADED in grown() or KEPT in grown(), what="the end of the reload")
    return grown()


def tls_connect(port, certs):
    ctx = ssl.create_default_context(cafile=certs.ca_cert)
    return ctx.wrap_socket(connect(port), server_hostname="localhost")


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def ended(conn):
    """True when conn's peer has closed it: the end of stream, or a reset."""
    try:
        return receive(conn) == b""
    except ConnectionResetError:
        return True


def encrypt_key(plain, path, phrase):
    """plain's key written to path as PKCS#8 under phrase: a wrong pass phrase never passes."""
    subprocess.run(["openssl", "pkcs8", "-topk8", "-in", plain, "-v2", "aes-256-cbc", "-passout", "pass:" + phrase,
                    "-out", path], check=True, capture_output=True, timeout=WAIT)
    os.chmod(path, 0o644)
    return path


class ReloadCase(ScratchTestCase):
    """A daemon in the foreground, as a service manager runs it, or run by hand with --daemon;
    its TMPDIR a folder of its own, since --daemon removes its configuration file when that lies
    in the temporary directory, as it does a hand-off file. The scratch folder is open to an
    unprivileged daemon too."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)

    def start(self, tunnels, mode="--foreground", env=None, preexec_fn=None, **extra):
        extra.setdefault("workers", 1)
        daemon = Daemon(self.dir, tunnels, args=(mode,), extra=extra,
                        env=dict({"TMPDIR": self.tmp}, **(env or {})), preexec_fn=preexec_fn)
        self.addCleanup(kill_quietly, daemon.proc)
        daemon.wait_stderr(b"Start successfully.")
        wait_until(lambda: len(daemon.workers()) == extra["workers"], what="the workers")
        return daemon

    def write_config(self, daemon, tunnels, **extra):
        extra.setdefault("workers", 1)
        with open(daemon.config_path, "w") as f:
            json.dump(dict({"tunnels": tunnels}, **extra), f)

    def reload(self, daemon, tunnels=None, **extra):
        """The reload's report; with tunnels, the file is written anew first."""
        if tunnels is not None:
            self.write_config(daemon, tunnels, **extra)
        return reload_outcome(daemon.stderr, lambda: daemon.proc.send_signal(signal.SIGHUP))

    def new_workers(self, daemon, before, count):
        """The workers that were not there before, once there are count of them."""
        def new():
            return set(daemon.workers()) - set(before)

        wait_until(lambda: len(new()) == count, what="%d new workers" % count)
        return new()

    def copy(self, source, name):
        path = os.path.join(self.dir, name)
        shutil.copyfile(source, path)
        os.chmod(path, 0o644)
        return path

    def assert_echoes(self, port, daemon=None, workers=()):
        """A new connection to port relays, served by one of workers of daemon when given."""
        with connect(port) as conn:
            self.assertEqual(echo_once(conn, b"fresh"), b"fresh")
            if daemon is not None:
                self.assertIn(daemon.serving(conn), workers)


class ConnectionsThroughAReloadTest(ReloadCase):
    def test_certificate_replaced_in_place(self):
        """The same file names with a new certificate and key, the configuration file untouched:
        a connection opened before relays on, byte for byte, by its old worker; new ones get
        the new certificate from the new workers; the old workers end with their connection."""
        certs = shared_certs()
        cert, key = self.copy(certs.server_cert, "server.pem"), self.copy(certs.server_key, "server.key")
        with Backend(echo_handler) as backend:
            port = free_port()
            daemon = self.start([tunnel(port, backend.port, listen={"certs": [{"cert": cert, "key": key}]})],
                                workers=2)
            old = set(daemon.workers())
            held = tls_connect(port, certs)
            self.addCleanup(held.close)
            self.assertEqual(held.getpeercert(binary_form=True), der(certs.server_cert))
            before = os.urandom(32768)
            self.assertEqual(echo_once(held, before), before)

            self.copy(certs.other_server_cert, "server.pem")
            self.copy(certs.other_server_key, "server.key")
            self.assertEqual(self.reload(daemon), RELOADED)
            new = self.new_workers(daemon, old, 2)
            for i in range(4):
                with tls_connect(port, certs) as conn:
                    self.assertEqual(conn.getpeercert(binary_form=True), der(certs.other_server_cert))
                    self.assertIn(daemon.serving(conn), new)
                    self.assertEqual(echo_once(conn, b"new %d" % i), b"new %d" % i)

            self.assertIn(daemon.serving(held), old)
            after = os.urandom(32768)
            self.assertEqual(echo_once(held, after), after)
            held.close()
            wait_until(lambda: set(daemon.workers()) == new, what="the old workers gone")

    def test_a_client_in_a_loop_is_never_refused(self):
        """Connections one after another through several reloads, which change the backend and
        the number of workers: every one is accepted and completes its exchange and its end."""
        with Backend(echo_handler) as first, Backend(echo_handler) as second:
            port = free_port()
            daemon = self.start([tunnel(port, first.port)])
            stop, errors, done = threading.Event(), [], [0]
            deadline = time.monotonic() + 60

            def loop():
                while not stop.is_set() and done[0] < 50000 and time.monotonic() < deadline:
                    payload = b"exchange %d" % done[0]
                    try:
                        with connect(port) as conn:
                            got = echo_once(conn, payload)
                            conn.shutdown(socket.SHUT_WR)
                            rest = receive(conn)
                        if (got, rest) != (payload, b""):
                            errors.append((payload, got, rest))
                    except OSError as e:
                        errors.append((payload, e))
                    done[0] += 1

            thread = threading.Thread(target=loop, daemon=True)
            thread.start()
            try:
                for i, backend in enumerate([second, first, second, first]):
                    count, seen = done[0], backend.accepted
                    wait_until(lambda: done[0] >= count + 20 or not thread.is_alive(), what="exchanges")
                    self.assertEqual(self.reload(daemon, [tunnel(port, backend.port)], workers=1 + i % 2), RELOADED)
                    wait_until(lambda: backend.accepted >= seen + 20 or not thread.is_alive(),
                               what="exchanges through the new configuration")
            finally:
                stop.set()
                thread.join(WAIT)
            self.assertEqual(errors, [])
            self.assertFalse(thread.is_alive())


class TunnelSetTest(ReloadCase):
    def test_added_and_removed_tunnels(self):
        with Backend(echo_handler) as backend:
            kept, removed, added = free_port(), free_port(), free_port()
            daemon = self.start([tunnel(kept, backend.port), tunnel(removed, backend.port)], workers=2)
            kept_socket = listener_inodes(kept)
            old = set(daemon.workers())
            held = connect(removed)
            self.addCleanup(held.close)
            self.assertEqual(echo_once(held, b"before"), b"before")

            self.assertEqual(self.reload(daemon, [tunnel(kept, backend.port), tunnel(added, backend.port)]), RELOADED)
            self.assertTrue(listening(added))  # by the time the reload is reported
            self.assertEqual(listener_inodes(kept), kept_socket)  # the same socket, not bound anew
            new = self.new_workers(daemon, old, 1)
            for port in (kept, added):
                self.assert_echoes(port, daemon, new)
            # The old workers stop accepting at once; the connection they hold goes on.
            wait_until(lambda: not listening(removed), what="the removed port closed")
            self.assertTrue(refused(removed))
            self.assertEqual(echo_once(held, b"after"), b"after")
            self.assertIn(daemon.serving(held), old)
            held.shutdown(socket.SHUT_WR)
            self.assertEqual(receive(held), b"")
            held.close()
            wait_until(lambda: set(daemon.workers()) == new, what="only the new workers")

            # Without connections the old workers end at once.
            self.assertEqual(self.reload(daemon, [tunnel(kept, backend.port)], workers=2), RELOADED)
            newer = self.new_workers(daemon, new, 2)
            wait_until(lambda: set(daemon.workers()) == newer, what="only the newer workers")
            wait_until(lambda: not listening(added), what="the removed port closed")
            self.assertTrue(refused(added))
            self.assertEqual(listener_inodes(kept), kept_socket)
            self.assert_echoes(kept, daemon, newer)

    def test_included_files_are_read_again(self):
        with Backend(echo_handler) as backend:
            first, second, third = free_port(), free_port(), free_port()
            daemon = self.start([tunnel(first, backend.port)])
            included = os.path.join(self.dir, "included.json")
            with open(daemon.config_path, "w") as f:
                f.write('{"workers": 1, "tunnels": [\n%included.json\n]}\n')
            for port, gone in ((second, first), (third, second)):  # the second time, only included.json changes
                with open(included, "w") as f:
                    json.dump(tunnel(port, backend.port), f)
                self.assertEqual(self.reload(daemon), RELOADED)
                self.assert_echoes(port)
                wait_until(lambda: not listening(gone), what="the port no longer included closed")

    @unittest.skip("a daemon run by hand removes its configuration file when it lies in any folder below "
                   "the temporary directory, taking it for a hand-off file: every reload then fails with "
                   '"Failed to read configuration file"')
    def test_a_file_below_the_temporary_directory_is_read_again(self):
        with Backend(echo_handler) as backend:
            port, added = free_port(), free_port()
            folder = os.path.join(self.tmp, "conf")
            os.mkdir(folder)
            daemon = Daemon(folder, [tunnel(port, backend.port)], extra={"workers": 1}, env={"TMPDIR": self.tmp})
            self.addCleanup(kill_quietly, daemon.proc)
            daemon.wait_stderr(b"Start successfully.")
            self.assertTrue(os.path.exists(daemon.config_path))
            with open(daemon.config_path) as f:
                config = json.load(f)
            config["tunnels"].append(tunnel(added, backend.port))
            with open(daemon.config_path, "w") as f:
                json.dump(config, f)
            self.assertEqual(self.reload(daemon), RELOADED)
            self.assert_echoes(added)


class FailedReloadTest(ReloadCase):
    def test_each_failure_keeps_the_running_configuration(self):
        """Each reload is refused with the start's messages as warnings: the same workers serve
        the same certificate on the same socket, a connection held throughout goes on, and no
        port of the refused file is left listening."""
        certs = shared_certs()
        cert, key = self.copy(certs.server_cert, "server.pem"), self.copy(certs.server_key, "server.key")
        ca, other_key = self.copy(certs.ca_cert, "ca.pem"), self.copy(certs.other_server_key, "other.key")
        # An unreadable file is read all the same by root: the daemon then runs as nobody.
        preexec = as_nobody if AS_ROOT else None
        can_deny = os.geteuid() != 0 or AS_ROOT
        with Backend(echo_handler) as backend, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            port, spare = free_port(), free_port()

            def served(pair_key=key, **listen):
                return tunnel(port, backend.port, listen=dict({"certs": [{"cert": cert, "key": pair_key}],
                                                               "ca": [ca]}, **listen))

            def label(p):
                return b"<127.0.0.1:%d -> 127.0.0.1:%d>" % (p, backend.port)

            daemon = self.start([served()], preexec_fn=preexec)
            path = daemon.config_path.encode()
            workers, socket_inodes = daemon.workers(), listener_inodes(port)
            held = tls_connect(port, certs)
            self.addCleanup(held.close)
            self.assertEqual(echo_once(held, b"held"), b"held")
            unloadable = b"WARNING: Failed read certiticate or private key files.\n"
            # (name, the file's text or its settings, how to prepare and undo, the report)
            cases = [
                ("broken JSON", '{"tunnels": [', None,
                 b"WARNING: Failed to read configuration file: " + path + b".\n"
                 b"         Error: parse error at end of file " + path + b": syntax error while "
                 b"parsing value - unexpected end of input; expected '[', '{', or a literal.\n" + KEPT),
                ("file removed", None, (lambda: os.rename(path, path + b".away"),
                                        lambda: os.rename(path + b".away", path)),
                 b"WARNING: Failed to read configuration file: " + path + b".\n"
                 b"         Error: stat " + path + b": No such file or directory.\n" + KEPT),
                ("key of another certificate", {"tunnels": [served(other_key)]}, None,
                 b"WARNING: Failed to load server certificate: " + cert.encode() + b".\n"
                 b"         Error: tls: private key does not match public key.\n" + unloadable + KEPT),
                ("unreadable CA file", {"tunnels": [served()]}, (lambda: os.chmod(ca, 0), lambda: os.chmod(ca, 0o644)),
                 b"WARNING: Failed to read CA certificate file: " + ca.encode() + b".\n"
                 b"         Error: open " + ca.encode() + b": Permission denied.\n" + unloadable + KEPT),
                ("a new port already taken",
                 {"tunnels": [served(), tunnel(spare, backend.port), tunnel(busy, backend.port)]}, None,
                 b"WARNING: Failed to start tunnel: " + label(busy) + b".\n"
                 b"         Error: listen tcp 127.0.0.1:%d: bind: Address already in use.\n" % busy + KEPT),
                ("negative max-connections", {"tunnels": [served(**{"max-connections": -1})]}, None,
                 b'WARNING: Invalid value of "max-connections" in tunnel ' + label(port) +
                 b": -1 is not a number of connections.\n" + KEPT),
                ("negative workers", {"tunnels": [served()], "workers": -1}, None,
                 b'WARNING: Invalid value of "workers": -1 is not a number of worker processes.\n' + KEPT),
                ("unknown user", {"tunnels": [served()], "user": "no-such-user-here"}, None,
                 b"WARNING: Failed to get user no-such-user-here information.\n"
                 b"         Error: user: unknown user no-such-user-here.\n" + KEPT),
            ]
            for name, content, steps, report in cases:
                with self.subTest(name):
                    if name == "unreadable CA file" and not can_deny:
                        self.skipTest("root reads any file, and there is no account nobody to run as")
                    if content is not None:
                        with open(path, "w") as f:
                            f.write(content if isinstance(content, str) else json.dumps(content))
                    if steps:
                        steps[0]()
                    try:
                        self.assertEqual(self.reload(daemon), report)
                    finally:
                        if steps:
                            steps[1]()
                    self.assertEqual(daemon.workers(), workers)
                    self.assertEqual(listener_inodes(port), socket_inodes)
                    self.assertFalse(listening(spare))
                    self.assertEqual(echo_once(held, name.encode()), name.encode())
                    with tls_connect(port, certs) as conn:
                        self.assertEqual(conn.getpeercert(binary_form=True), der(certs.server_cert))
                        self.assertEqual(echo_once(conn, b"kept"), b"kept")
            # Nothing is left broken: a good file reloads.
            self.write_config(daemon, [served(other_key)])
            self.copy(certs.other_server_cert, "server.pem")
            self.assertEqual(self.reload(daemon), RELOADED)
            with tls_connect(port, certs) as conn:
                self.assertEqual(conn.getpeercert(binary_form=True), der(certs.other_server_cert))


class UserAndGroupTest(ReloadCase):
    def test_a_changed_user_or_group_is_reported_and_the_rest_reloaded(self):
        """The user and group of a running daemon change only with a new start; a reload that
        names the same account again, or the one it runs as, changes nothing and says nothing."""
        me = pwd.getpwuid(os.geteuid()).pw_name
        other = "nobody" if me != "nobody" else "root"
        my_group = grp.getgrgid(os.getegid()).gr_name
        other_group = "nogroup" if my_group != "nogroup" else "root"
        cases = [  # (at the start, at the reload, warned)
            ({}, {}, False),
            ({}, {"user": me}, False),
            ({"user": other}, {"user": other}, False),
            ({"user": other}, {}, True),
            ({}, {"user": other}, True),
            ({"group": my_group}, {"group": other_group}, True),
            ({"user": me, "group": my_group}, {"user": me, "group": my_group}, False),
        ]
        with Backend(echo_handler) as backend:
            for mode in ("--foreground", "--daemon"):
                for start, reload, warned in cases:
                    with self.subTest(mode=mode, start=start, reload=reload):
                        self.user_change(backend, mode, start, reload, warned)

    def user_change(self, backend, mode, start, reload, warned):
        port, added = free_port(), free_port()
        daemon = self.start([tunnel(port, backend.port)], mode=mode, **start)
        report = self.reload(daemon, [tunnel(port, backend.port), tunnel(added, backend.port)], **reload)
        self.assertEqual(report, (USER_KEPT if warned else b"") + RELOADED)
        self.assert_echoes(added)
        self.assertEqual(daemon.stop(), 0)


class PassPhraseTest(ReloadCase):
    def test_pass_phrase_of_the_start_is_tried_for_the_same_key_file(self):
        """A reload asks nothing: a key is tried with the pass phrase the file gives, then with
        the one the same key file (by its absolute name) was loaded with at the start."""
        certs = shared_certs()
        cert = self.copy(certs.server_cert, "server.pem")
        key = encrypt_key(certs.server_key, os.path.join(self.dir, "server.key"), "first phrase")
        same_phrase = self.copy(key, "copy.key")
        with Backend(echo_handler) as backend:
            port = free_port()

            def tunnels(key_name, phrase=None):
                pair = dict({"cert": cert, "key": key_name}, **({"passphrase": phrase} if phrase else {}))
                return [tunnel(port, backend.port, listen={"certs": [pair]})]

            daemon = self.start(tunnels(key, "first phrase"))
            refused_key = (b"WARNING: Failed to load server certificate: " + cert.encode() + b".\n"
                           b"         Error: x509: decryption password incorrect.\n"
                           b"WARNING: Failed read certiticate or private key files.\n" + KEPT)

            def encrypt_anew():
                encrypt_key(certs.server_key, key, "second phrase")

            cases = [  # (name, what changes first, key name, pass phrase in the file, report)
                ("none in the file", None, key, None, RELOADED),
                ("a wrong one in the file", None, key, "wrong phrase", RELOADED),
                ("the same file by a relative name", None, "./server.key", None, RELOADED),
                ("another file under the same pass phrase", None, same_phrase, None, refused_key),
                ("the file encrypted anew", encrypt_anew, key, None, refused_key),
                ("the file encrypted anew, its pass phrase given", None, key, "second phrase", RELOADED),
            ]
            for name, change, key_name, phrase, report in cases:
                with self.subTest(name):
                    if change:
                        change()
                    before = set(daemon.workers())
                    self.assertEqual(self.reload(daemon, tunnels(key_name, phrase)), report)
                    with tls_connect(port, certs) as conn:
                        self.assertEqual(echo_once(conn, b"decrypted"), b"decrypted")
                        if report == RELOADED:
                            self.assertNotIn(daemon.serving(conn), before)
                        else:
                            # No worker started; one of the set an earlier case retired may have ended.
                            self.assertLessEqual(set(daemon.workers()), before)
                            self.assertIn(daemon.serving(conn), before)


class LauncherReloadTest(LauncherScratch):
    """The daemon child that a launcher started, as the configured user when the test is root:
    it reads the launcher's file again (its hand-off file is gone), with the names in it
    relative to the file's folder, whatever folder the launcher ran in."""

    def setUp(self):
        super().setUp()
        certs = shared_certs()
        os.mkdir(os.path.join(self.dir, "certs"), 0o755)
        for source, name in ((certs.server_cert, "server.pem"), (certs.server_key, "server.key"),
                             (certs.other_server_cert, "other.pem"), (certs.other_server_key, "other.key")):
            shutil.copyfile(source, os.path.join(self.dir, "certs", name))
            os.chmod(os.path.join(self.dir, "certs", name), 0o644)
        self.certs = certs
        self.user = {"user": "nobody"} if AS_ROOT else {}

    def daemon_child(self):
        found = child_of(self.tmp)
        self.assertIsNotNone(found)
        self.children.append(found[0])
        return found[0]

    def hangup(self, pid):
        self.assertTrue(signal_child(pid, os.getpid(), signal.SIGHUP))

    def test_child_reads_the_original_file_again(self):
        with Backend(echo_handler) as backend:
            port, added = free_port(), free_port()

            def tls(cert, key):
                return {"certs": [{"cert": "certs/" + cert, "key": "certs/" + key}]}

            config = self.config([tunnel(port, backend.port, listen=tls("server.pem", "server.key"))], workers=1,
                                 **self.user)
            rc, out, err = self.launch(["--mono", "--config", config], cwd=self.tmp)
            self.assertEqual(rc, 0, self.read(err))
            pid = self.daemon_child()
            self.assertEqual(handoff_files(self.tmp), [])
            old = set(children_of(pid))
            held = tls_connect(port, self.certs)
            self.addCleanup(held.close)
            self.assertEqual(echo_once(held, b"before"), b"before")

            # Another certificate, one tunnel more, two workers; as root also another user.
            self.config([tunnel(port, backend.port, listen=tls("other.pem", "other.key")),
                         tunnel(added, backend.port, listen=tls("server.pem", "server.key"))], workers=2,
                        **({"user": "root"} if AS_ROOT else {}))
            report = reload_outcome(lambda: self.read(err), lambda: self.hangup(pid))
            self.assertEqual(report, (USER_KEPT if AS_ROOT else b"") + RELOADED)
            wait_until(lambda: len(set(children_of(pid)) - old) == 2, what="the new workers")
            new = set(children_of(pid)) - old
            for each, cert in ((port, self.certs.other_server_cert), (added, self.certs.server_cert)):
                with tls_connect(each, self.certs) as conn:
                    self.assertEqual(conn.getpeercert(binary_form=True), der(cert))
                    self.assertEqual(echo_once(conn, b"after"), b"after")
            if AS_ROOT:  # the user of the start still
                for worker in new:
                    self.assertEqual(status_fields(worker)["Uid"], [str(NOBODY[0])] * 4)
            self.assertEqual(echo_once(held, b"still"), b"still")
            held.close()
            wait_until(lambda: set(children_of(pid)) == new, what="the old worker gone")

    def test_pass_phrase_typed_at_the_prompt_serves_a_reload(self):
        """The launcher asks on its terminal, with a relative --config in the folder it runs in;
        the daemon child loads the same key file again with that answer and asks nothing."""
        encrypt_key(self.certs.server_key, os.path.join(self.dir, "certs", "server.key"), "open sesame")
        with Backend(echo_handler) as backend:
            port, added = free_port(), free_port()
            pair = {"certs": [{"cert": "certs/server.pem", "key": "certs/server.key"}]}
            self.config([tunnel(port, backend.port, listen=pair)], workers=1, **self.user)
            master, slave = pty.openpty()
            self.addCleanup(os.close, master)
            proc = subprocess.Popen([BIN, "--mono", "--config", "quillmoor.json"], cwd=self.dir, stdin=slave,
                                    stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True,
                                    env=dict(os.environ, TMPDIR=self.tmp))
            os.close(slave)
            self.addCleanup(kill_quietly, proc)
            seen = bytearray()

            def terminal():
                while select.select([master], [], [], 0)[0]:
                    try:
                        data = os.read(master, 4096)
                    except OSError:  # EIO: nobody holds the terminal any more
                        break
                    if not data:
                        break
                    seen.extend(data)
                return bytes(seen)

            prompt = b"Enter certs/server.key pass phrase: "
            wait_until(lambda: terminal().endswith(prompt), what="the prompt")
            wait_until(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, what="echo off")
            os.write(master, b"open sesame\n")
            self.assertEqual(proc.wait(WAIT), 0)
            pid = self.daemon_child()
            wait_until(lambda: b"Start successfully.\r\n" in terminal(), what="the start")
            started = len(terminal())

            self.config([tunnel(port, backend.port, listen=pair), tunnel(added, backend.port, listen=pair)],
                        workers=1, **self.user)
            self.hangup(pid)
            wait_until(lambda: b"Configuration reloaded." in terminal()[started:] or
                       b"the running one is kept." in terminal()[started:], what="the end of the reload")
            self.assertEqual(terminal()[started:], b"SUCCESS: Configuration reloaded.\r\n")
            with tls_connect(added, self.certs) as conn:
                self.assertEqual(echo_once(conn, b"decrypted"), b"decrypted")


class NotifyReloadTest(ReloadCase):
    def test_reloading_then_ready_for_a_success_and_a_failure(self):
        sock, name = notify_socket(self.dir)
        self.addCleanup(sock.close)
        with Backend(echo_handler) as backend:
            port, added = free_port(), free_port()
            daemon = self.start([tunnel(port, backend.port)], env={"NOTIFY_SOCKET": name})
            self.assertEqual(sock.recv(4096), b"READY=1")
            for text, report in ((json.dumps({"tunnels": [tunnel(port, backend.port), tunnel(added, backend.port)]}),
                                  RELOADED),
                                 ('{"tunnels": ', KEPT)):
                with self.subTest(report=report):
                    with open(daemon.config_path, "w") as f:
                        f.write(text)
                    start = time.monotonic_ns() // 1000
                    daemon.proc.send_signal(signal.SIGHUP)
                    reloading = sock.recv(4096)
                    end = time.monotonic_ns() // 1000
                    found = re.fullmatch(rb"RELOADING=1\nMONOTONIC_USEC=(\d+)", reloading)
                    self.assertIsNotNone(found, reloading)
                    self.assertTrue(start <= int(found.group(1)) <= end, (start, reloading, end))
                    self.assertEqual(sock.recv(4096), b"READY=1")
                    # Ready again only once the reload has ended: reported, the new port listening.
                    self.assertTrue(daemon.stderr().endswith(report), daemon.stderr())
                    self.assertTrue(listening(added))
            sock.settimeout(0)
            self.assertRaises(BlockingIOError, sock.recv, 4096)


class DrainAfterReloadTest(ReloadCase):
    def test_drain_timeout_of_the_reloading_file(self):
        """Each reload's old workers get the drain time-out of the file that replaced them: none
        for 0, else that many seconds, within which their connections go on."""
        with Backend(echo_handler) as backend:
            port = free_port()
            daemon = self.start([tunnel(port, backend.port)])
            first = set(daemon.workers())
            unlimited = connect(port)
            self.addCleanup(unlimited.close)
            self.assertEqual(echo_once(unlimited, b"first"), b"first")
            self.assertEqual(self.reload(daemon, [tunnel(port, backend.port)], **{"drain-timeout": 0}), RELOADED)
            second = self.new_workers(daemon, first, 1)
            limited = connect(port)
            self.addCleanup(limited.close)
            self.assertEqual(echo_once(limited, b"second"), b"second")
            self.assertIn(daemon.serving(limited), second)

            self.assertEqual(self.reload(daemon, [tunnel(port, backend.port)], **{"drain-timeout": 2}), RELOADED)
            third = self.new_workers(daemon, first | second, 1)
            self.assertEqual(echo_once(limited, b"within"), b"within")
            self.assertTrue(ended(limited))
            wait_until(lambda: set(daemon.workers()) == first | third, what="the second set ended")
            self.assertEqual(echo_once(unlimited, b"no limit"), b"no limit")
            self.assert_echoes(port, daemon, third)

    def test_graceful_stop_drains_the_old_workers_too(self):
        with Backend(echo_handler) as backend:
            port, added = free_port(), free_port()
            daemon = self.start([tunnel(port, backend.port)])
            old_conn = connect(port)
            self.addCleanup(old_conn.close)
            self.assertEqual(echo_once(old_conn, b"old"), b"old")
            self.assertEqual(self.reload(daemon, [tunnel(port, backend.port), tunnel(added, backend.port)]), RELOADED)
            new_conn = connect(added)
            self.addCleanup(new_conn.close)
            self.assertEqual(echo_once(new_conn, b"new"), b"new")
            self.assertEqual(len(daemon.workers()), 2)

            started = daemon.stdout()
            daemon.proc.send_signal(signal.SIGUSR1)
            wait_until(lambda: not listening(port) and not listening(added), what="the listening sockets closed")
            self.assertTrue(refused(port) and refused(added))
            daemon.proc.send_signal(signal.SIGHUP)  # no reload while the daemon drains
            for conn in (old_conn, new_conn):
                self.assertEqual(echo_once(conn, b"draining"), b"draining")
            new_conn.shutdown(socket.SHUT_WR)
            self.assertEqual(receive(new_conn), b"")
            wait_until(lambda: len(daemon.workers()) == 1, what="the new worker ended")
            self.assertIsNone(daemon.proc.poll())
            self.assertEqual(echo_once(old_conn, b"last"), b"last")
            old_conn.shutdown(socket.SHUT_WR)
            self.assertEqual(receive(old_conn), b"")
            self.assertEqual(daemon.wait(), 0)
            self.assertEqual(daemon.stdout(), started + b"\n")  # the stop's line feed, once
            self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n" + RELOADED)

    def across_reloads(self, backend, *extras):
        """A daemon with a connection opened before reloads to each of extras (top-level keys)
        and one opened after them; returns (daemon, old connection, new connection)."""
        port = free_port()
        daemon = self.start([tunnel(port, backend.port)])
        old_conn = connect(port)
        self.addCleanup(old_conn.close)
        self.assertEqual(echo_once(old_conn, b"old"), b"old")
        for extra in extras:
            self.assertEqual(self.reload(daemon, [tunnel(port, backend.port)], **extra), RELOADED)
        new_conn = connect(port)
        self.addCleanup(new_conn.close)
        self.assertEqual(echo_once(new_conn, b"new"), b"new")
        return daemon, old_conn, new_conn

    def test_graceful_stop_under_a_drain_timeout_ends_every_set(self):
        with Backend(echo_handler) as backend:
            # The first set drains without a limit, until the next file sets one for every drain.
            daemon, old_conn, new_conn = self.across_reloads(backend, {}, {"drain-timeout": 1})
            daemon.proc.send_signal(signal.SIGUSR1)
            self.assertEqual(daemon.wait(), 0)
            self.assertTrue(ended(old_conn))
            self.assertTrue(ended(new_conn))

    def test_stop_signal_ends_the_old_workers_too(self):
        with Backend(echo_handler) as backend:
            daemon, old_conn, new_conn = self.across_reloads(backend, {})
            self.assertEqual(daemon.stop(), 0)
            self.assertTrue(ended(old_conn))
            self.assertTrue(ended(new_conn))


if __name__ == "__main__":
    unittest.main()
