"""The launcher end to end: the daemon child as the configured user, its argument list and the
hand-off file, failures after the file exists, --foreground, the pass phrase prompt under a
pseudo-terminal and from /dev/null, and the daemon child's handling of its --config file."""
import collections
import json
import os
import pty
import pwd
import select
import shlex
import signal
import socket
import ssl
import subprocess
import termios
import time
import unittest

from qmproc import children_of, process_tree
from qmtest import BIN, free_port
from qmtunnel import (WAIT, Backend, Certs, Daemon, LauncherScratch, child_of, connect, echo_handler, exchange,
                      handoff_files, kill_quietly, listening, status_fields, tunnel, wait_until)

BANNER = b"\nQuillmoor (version 1.1, build 6137)\n"
needs_root = unittest.skipUnless(os.geteuid() == 0, "needs superuser rights")


class DaemonChildStartTest(LauncherScratch):
    @needs_root
    def test_child_runs_as_nobody_with_the_exact_arguments(self):
        """The arguments are read where the child starts: once it serves, its command line shows
        its name instead. The launcher finds its own executable as "./quillmoor" from its working
        folder, here a stand-in that notes its arguments and goes on as the real program."""
        nobody = pwd.getpwnam("nobody")
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir, 0o755)
        noted = os.path.join(self.tmp, "argv")
        stand_in = self.write("bin/quillmoor", '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" > %s\nexec %s "$@"\n'
                              % (shlex.quote(noted), shlex.quote(BIN)), mode=0o755)
        with Backend(echo_handler) as backend:
            port = free_port()
            config = self.config([tunnel(port, backend.port)], user="nobody")
            rc, out, err = self.launch(["--mono", "--show-pid", "--config", config], argv0="./quillmoor", cwd=bindir)
            self.assertEqual(rc, 0, self.read(err))
            found = []
            wait_until(lambda: found.append(child_of(self.tmp)) or found[-1], what="daemon child")
            pid, shown = found[-1]
            self.children.append(pid)
            wait_until(lambda: listening(port), what="child listening")
            argv = self.read(noted).decode().splitlines()
            self.assertEqual(len(argv), 6)
            self.assertEqual(argv[:3], [stand_in, "--daemon", "--config"])
            self.assertTrue(argv[3].startswith(os.path.join(self.tmp, "quillmoor-")))
            self.assertEqual(argv[4:], ["--mono", "--show-pid"])
            self.assertEqual(shown, ["quillmoor: daemon " + config])  # not the hand-off file
            wait_until(lambda: len(process_tree(pid)) > 1, what="worker processes")
            for each in process_tree(pid):  # the child and its workers
                status = status_fields(each)
                self.assertEqual(status["Uid"], [str(nobody.pw_uid)] * 4)
                self.assertEqual(status["Gid"], [str(nobody.pw_gid)] * 4)
                self.assertEqual(status.get("Groups", []), [])
            self.assertEqual(handoff_files(self.tmp), [])  # read and removed by the child
            with connect(port) as conn:
                self.assertEqual(exchange(conn, b"as nobody"), b"as nobody")
            wait_until(lambda: b"Start successfully." in self.read(err), what="child's report")
            output = self.read(out)
            self.assertTrue(output.startswith(BANNER + b"\n"))
            self.assertIn(b"\nQuillmoor PID: %d\n" % pid, output)

    @needs_root
    def test_every_failure_after_the_handoff_file_removes_it(self):
        nobody = pwd.getpwnam("nobody")

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        # A copy of the program that only root may run: the child, as nobody, cannot exec it.
        private = os.path.join(self.dir, "private")
        os.mkdir(private, 0o700)
        hidden = os.path.join(private, "quillmoor")
        with open(BIN, "rb") as src, open(hidden, "wb") as dst:
            dst.write(src.read())
        os.chmod(hidden, 0o755)
        cases = [
            # An unprivileged launcher cannot give the file to root.
            ("create", dict(preexec_fn=as_nobody), "root",
             b"ABORTED: Failed to create temporary file.\n         Error: chown "),
            ("find executable", dict(argv0="no-such-quillmoor"), "nobody",
             b"ABORTED: Failed to fetch quillmoor exectable path.\n"),
            ("start", dict(argv0=hidden, executable=hidden), "nobody",
             b"ABORTED: Failed to start daemon process.\n         Error: start " + hidden.encode() +
             b": exec: Permission denied.\n"),
        ]
        for name, how, user, report in cases:
            with self.subTest(name):
                config = self.config([tunnel(free_port(), 9)], user=user)
                rc, out, err = self.launch(["--mono", "--config", config], **how)
                self.assertEqual(rc, 4)
                self.assertTrue(self.read(err).startswith(report), self.read(err))
                self.assertEqual(self.read(out), BANNER + b"\n\n")
                self.assertEqual(handoff_files(self.tmp), [])
                self.assertIsNone(child_of(self.tmp))

    def test_unknown_user_stops_also_a_foreground_run(self):
        config = self.config([tunnel(free_port(), 9)], user="no-such-user-here")
        for args in (["--mono", "--foreground", "--config", config], ["--mono", "--config", config]):
            with self.subTest(args=args):
                rc, out, err = self.launch(args)
                self.assertEqual(rc, 4)
                self.assertEqual(self.read(err), b"ABORTED: Failed to get user no-such-user-here information.\n"
                                                 b"         Error: user: unknown user no-such-user-here.\n")
                self.assertEqual(handoff_files(self.tmp), [])


class LauncherWaitsTest(LauncherScratch):
    """The launcher ends once its daemon child serves, or with the child's exit code once it has
    ended: a script that starts it learns of a child that cannot start."""

    def test_exit_code_of_a_child_that_cannot_listen(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            label = b"<127.0.0.1:%d -> 127.0.0.1:9>" % port
            config = self.config([tunnel(port, 9)])
            rc, out, err = self.launch(["--mono", "--config", config])
            self.assertEqual(rc, 4)
            # The child's own report, all of it written before the launcher ended.
            self.assertEqual(self.read(err), b"SUCCESS: Start successfully.\n"
                             b"WARNING: Failed to start tunnel: " + label + b".\n"
                             b"         Error: listen tcp 127.0.0.1:%d: bind: Address already in use.\n" % port +
                             b"ABORTED: No tunnels were activated.\n")
            self.assertEqual(self.read(out), BANNER + b"\n\n\n\n")  # the launcher's and the child's lines
            self.assertIsNone(child_of(self.tmp))  # collected by the launcher, not left to us
            self.assertEqual(handoff_files(self.tmp), [])

    def test_a_launcher_that_exits_0_leaves_a_serving_child(self):
        with Backend(echo_handler) as backend:
            ports = [free_port(), free_port()]
            config = self.config([tunnel(port, backend.port) for port in ports], workers=2)
            rc, out, err = self.launch(["--mono", "--config", config])
            self.assertEqual(rc, 0, self.read(err))
            # Right away, with no wait: the ports listen and the workers run.
            self.assertTrue(all(listening(port) for port in ports))
            found = child_of(self.tmp)
            self.assertIsNotNone(found)
            self.children.append(found[0])
            self.assertEqual(len(children_of(found[0])), 2)
            self.assertEqual(self.read(err), b"SUCCESS: Start successfully.\n")
            self.assertEqual(self.read(out), BANNER + b"\n\n\n")
            # The pipe was the launcher's business only: neither the child nor a worker keeps its
            # write end. A worker's own pipe is the one its signal handling reads and writes: both
            # ends of it, in that worker.
            for pid in process_tree(found[0]):
                pipes = collections.Counter()
                for fd in os.listdir("/proc/%d/fd" % pid):
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if target.startswith("pipe:"):
                        pipes[target] += 1
                self.assertEqual([n for n in pipes.values() if n != 2], [], pid)
            with connect(ports[1]) as conn:
                self.assertEqual(exchange(conn, b"served"), b"served")

    def test_a_daemon_run_by_hand_ignores_a_stray_variable(self):
        """Only a pipe above the standard descriptors is taken: not the daemon's own output."""
        with Backend(echo_handler) as backend:
            port = free_port()
            for value in ("1", "2", "junk", "99"):
                with self.subTest(value=value):
                    daemon = Daemon(self.dir, [tunnel(port, backend.port)], env={"QUILLMOOR_READY_FD": value})
                    with daemon:
                        self.assertEqual(daemon.stop(), 0)
                        self.assertEqual(daemon.stdout(), b"\n\n")
                        self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")


class ForegroundTest(LauncherScratch):
    def test_foreground_runs_the_tunnels_in_the_launcher(self):
        with Backend(echo_handler) as backend:
            port = free_port()
            config = self.config([tunnel(port, backend.port)])
            out, err = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
            with open(out, "wb") as o, open(err, "wb") as e:
                proc = subprocess.Popen([BIN, "--mono", "--foreground", "--show-pid", "--config", config],
                                        stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                        env=dict(os.environ, TMPDIR=self.tmp))
            try:
                wait_until(lambda: listening(port), what="listening")
                with connect(port) as conn:
                    self.assertEqual(exchange(conn, b"foreground"), b"foreground")
                self.assertEqual(handoff_files(self.tmp), [])  # no hand-off file in this mode
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(WAIT), 0)
            finally:
                kill_quietly(proc)
            self.assertEqual(self.read(out), BANNER + b"\n" + b"\nQuillmoor PID: %d\n" % proc.pid + b"\n")
            self.assertEqual(self.read(err), b"SUCCESS: Start successfully.\n")


class PassPhraseTest(LauncherScratch):
    def encrypted_key(self, certs):
        key = os.path.join(self.dir, "encrypted.key")
        subprocess.run(["openssl", "ec", "-in", certs.server_key, "-aes256", "-passout", "pass:open sesame",
                        "-out", key], check=True, capture_output=True, timeout=WAIT)
        with open(key) as f:
            self.assertIn("DEK-Info:", f.read())
        return key

    def test_encrypted_key_answered_at_the_prompt(self):
        """Typed once the prompt has switched the terminal's echo off, as a person would, and sent
        the moment the prompt shows, as a script would (mended: that answer used to be echoed,
        since echo went off only after the prompt was written)."""
        certs = Certs(self.dir)
        key = self.encrypted_key(certs)
        for wait_for_echo_off in (True, False):
            with self.subTest(wait_for_echo_off=wait_for_echo_off), Backend(echo_handler) as backend:
                self.answer_at_the_prompt(certs, key, backend, wait_for_echo_off)

    def answer_at_the_prompt(self, certs, key, backend, wait_for_echo_off):
        port = free_port()
        config = self.config([tunnel(port, backend.port, listen={"certs": [{"cert": certs.server_cert,
                                                                             "key": key}]})])
        master, slave = pty.openpty()
        proc = subprocess.Popen([BIN, "--mono", "--foreground", "--config", config], stdin=slave,
                                stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True,
                                env=dict(os.environ, TMPDIR=self.tmp))
        os.close(slave)
        try:
            seen = b""

            def read_until(text):
                nonlocal seen
                deadline = time.monotonic() + WAIT
                while text not in seen:
                    self.assertLess(time.monotonic(), deadline, seen)
                    if select.select([master], [], [], 0.2)[0]:
                        try:
                            seen += os.read(master, 4096)
                        except OSError:  # EIO: the launcher closed the terminal, ended
                            self.fail("launcher ended (%s) before %r: %r" % (proc.wait(WAIT), text, seen))
            read_until(b"Enter " + key.encode() + b" pass phrase: ")
            if wait_for_echo_off:
                wait_until(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, what="echo off")
            os.write(master, b"open sesame\n")
            read_until(b"Start successfully.")
            self.assertNotIn(b"open sesame", seen)  # echo was off
            # The prompt and its line feed, then the success line: nothing typed shows between them.
            shown = b"Enter " + key.encode() + b" pass phrase: \r\nSUCCESS: Start successfully."
            self.assertTrue(seen.startswith(shown), seen)
            wait_until(lambda: listening(port), what="listening")
            ctx = ssl.create_default_context(cafile=certs.ca_cert)
            with ctx.wrap_socket(connect(port), server_hostname="localhost") as conn:
                conn.sendall(b"decrypted")
                self.assertEqual(conn.recv(9), b"decrypted")
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(WAIT), 0)
        finally:
            kill_quietly(proc)
            os.close(master)

    def test_pass_phrase_that_is_not_utf8_reaches_the_daemon_child(self):
        """Mended: typed in another encoding than UTF-8, the pass phrase lost its bytes in the
        hand-off text; the launcher reported nothing wrong and its child ended with "No tunnels
        were activated." The child now gets the key decrypted."""
        certs = Certs(self.dir)
        phrase = b"\xff\xfe caf\xe9"
        with open(os.path.join(self.dir, "phrase"), "wb") as f:
            f.write(phrase + b"\n")
        key = os.path.join(self.dir, "latin1.key")
        subprocess.run(["openssl", "pkcs8", "-topk8", "-in", certs.server_key, "-v2", "aes-256-cbc", "-passout",
                        "file:" + os.path.join(self.dir, "phrase"), "-out", key], check=True, capture_output=True,
                       timeout=WAIT)
        with Backend(echo_handler) as backend:
            port = free_port()
            config = self.config([tunnel(port, backend.port, listen={"certs": [{"cert": certs.server_cert,
                                                                                 "key": key}]})])
            master, slave = pty.openpty()
            proc = subprocess.Popen([BIN, "--mono", "--config", config], stdin=slave, stdout=subprocess.DEVNULL,
                                    stderr=slave, start_new_session=True, env=dict(os.environ, TMPDIR=self.tmp))
            os.close(slave)
            try:
                seen = b""
                deadline = time.monotonic() + WAIT

                def read_until(done):
                    nonlocal seen
                    while not done():
                        self.assertLess(time.monotonic(), deadline, seen)
                        if select.select([master], [], [], 0.2)[0]:
                            try:
                                seen += os.read(master, 4096)
                            except OSError:
                                self.fail("the terminal closed: %r" % seen)

                # The launcher's prompt, then what the daemon child says on the same terminal
                # until its tunnel listens or it gives up.
                read_until(lambda: seen.endswith(b"pass phrase: "))
                wait_until(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, what="echo off")
                os.write(master, phrase + b"\n")
                read_until(lambda: b"ABORTED" in seen or listening(port))
                self.assertEqual(proc.wait(WAIT), 0)
                self.assertTrue(seen.endswith(b"pass phrase: \r\nSUCCESS: Start successfully.\r\n"), seen)
                self.assertEqual(handoff_files(self.tmp), [])  # read and removed by the child
                ctx = ssl.create_default_context(cafile=certs.ca_cert)
                with ctx.wrap_socket(connect(port), server_hostname="localhost") as conn:
                    conn.sendall(b"decrypted")
                    self.assertEqual(conn.recv(9), b"decrypted")
            finally:
                kill_quietly(proc)
                os.close(master)

    def test_dev_null_gets_no_terminal_command(self):
        """Mended: /dev/null is a character device but no terminal; it used to get "stty -echo"
        and "stty echo", each complaining of an inappropriate ioctl between the prompts."""
        certs = Certs(self.dir)
        key = self.encrypted_key(certs)
        config = self.config([tunnel(free_port(), free_port(), listen={"certs": [{"cert": certs.server_cert,
                                                                                    "key": key}]})])
        proc = subprocess.run([BIN, "--mono", "--foreground", "--config", config], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WAIT, env=dict(os.environ, TMPDIR=self.tmp))
        prompt = b"Enter " + key.encode() + b" pass phrase: \n"
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout, BANNER + b"\n\n")
        self.assertEqual(proc.stderr, prompt + prompt +  # two prompts: the third decoding is the last
                         b"WARNING: Failed to load server certificate: " + certs.server_cert.encode() + b".\n"
                         b"         Error: x509: decryption password incorrect.\n"
                         b"ABORTED: Failed read certiticate or private key files.\n")


class DaemonConfigFileTest(LauncherScratch):
    def test_unreadable_handoff_file_is_removed_only_inside_the_temporary_directory(self):
        for where, removed in ((self.tmp, True), (self.dir, False)):
            with self.subTest(where=where):
                path = os.path.join(where, "quillmoor-broken")
                with open(path, "w") as f:
                    f.write('{"tunnels": [')
                rc, out, err = self.launch(["--mono", "--daemon", "--config", path])
                self.assertEqual(rc, 3)
                self.assertEqual(os.path.exists(path), not removed)
                self.assertIn(b"ABORTED: Failed to read configuration file: " + path.encode() + b".", self.read(err))
                self.assertEqual(self.read(out), b"\n\n")

    def test_daemon_needs_config_after_the_search_succeeded(self):
        with open(os.path.join(self.dir, "quillmoor.json"), "w") as f:
            json.dump({"tunnels": []}, f)
        out, err = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
        with open(out, "wb") as o, open(err, "wb") as e:
            rc = subprocess.run([BIN, "--mono", "--daemon"], stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                env=dict(os.environ, HOME=self.dir, TMPDIR=self.tmp), timeout=WAIT).returncode
        self.assertEqual(rc, 1)
        self.assertEqual(self.read(err), b"ABORTED: The --config option is required.\n")
        self.assertEqual(self.read(out), b"\n\n")


if __name__ == "__main__":
    unittest.main()
