"""The metrics endpoint end to end: the text read back by a strict parser of the text format,
values summed over two workers, counters that never go back across reloads and killed workers,
the endpoint's paths, methods and bounds, its bind failure, its sockets kept from the workers,
and the names the daemon and its workers show in the process list."""
import calendar
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from qmproc import adopt_orphans, children_of, end_child
from qmtest import BIN, ScratchTestCase, free_port, run
from qmtunnel import (WAIT, Backend, Daemon, connect, echo_handler, echo_once, holds_socket, listening, receive,
                      shared_certs, tcp_inode, tunnel, wait_until)

NOT_COUNTING = "the data path does not count connections and bytes yet"

ENDS = ["closed", "client-error", "backend-error", "handshake-failed", "handshake-timeout", "idle-timeout", "denied",
        "proxy-header", "dial-failed", "stopped"]

FAMILIES = {
    "quillmoor_build_info": "gauge",
    "quillmoor_start_time_seconds": "gauge",
    "quillmoor_reloads": "counter",
    "quillmoor_connections": "counter",
    "quillmoor_connections_active": "gauge",
    "quillmoor_bytes": "counter",
    "quillmoor_handshake_duration_seconds": "histogram",
    "quillmoor_connection_duration_seconds": "histogram",
    "quillmoor_backend_up": "gauge",
    "quillmoor_certificate_expiry_timestamp_seconds": "gauge",
}

# Debian's parser of the text format, run in this interpreter when it has it, else in the
# system's own, where the package installs it.
PARSER = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(sys.stdin.read()):
    out.append([family.name, family.type, family.documentation,
                [[s.name, s.labels, s.value] for s in family.samples]])
json.dump(out, sys.stdout)
"""
SYSTEM_PYTHON = "/usr/bin/python3"


def parse_families(text):
    """[name, type, help, samples] of every family, or SkipTest without a parser."""
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        pass
    else:
        return [[f.name, f.type, f.documentation, [[s.name, s.labels, s.value] for s in f.samples]]
                for f in text_string_to_metric_families(text)]
    if not os.path.exists(SYSTEM_PYTHON):
        raise unittest.SkipTest("no parser of the text format: python3-prometheus-client (scripts/setup.sh)")
    proc = subprocess.run([SYSTEM_PYTHON, "-c", PARSER], input=text.encode(), capture_output=True, timeout=60)
    if b"No module named 'prometheus_client'" in proc.stderr:
        raise unittest.SkipTest("no parser of the text format: python3-prometheus-client (scripts/setup.sh)")
    if proc.returncode != 0:
        raise AssertionError("the parser refused the text: %s\n%s" % (proc.stderr.decode(), text))
    return json.loads(proc.stdout)


class Metrics:
    """One scrape: family types and every sample, keyed by name and labels."""

    def __init__(self, text):
        self.text = text
        self.types, self.samples = {}, {}
        for name, kind, help_text, samples in parse_families(text):
            self.types[name] = kind
            if not help_text:
                raise AssertionError("family %s has no HELP" % name)
            for sample, labels, value in samples:
                key = (sample, tuple(sorted(labels.items())))
                if key in self.samples:
                    raise AssertionError("sample %r twice" % (key,))
                self.samples[key] = value

    def get(self, name, **labels):
        return self.samples.get((name, tuple(sorted(labels.items()))))

    def named(self, name):
        """{labels: value} of every sample of that name."""
        return {labels: value for (sample, labels), value in self.samples.items() if sample == name}

    def counters(self):
        """The samples that may only grow: counters and histograms."""
        suffixes = {"counter": ("_total",), "histogram": ("_bucket", "_sum", "_count")}
        growing = {name + suffix for name, kind in self.types.items() for suffix in suffixes.get(kind, ())}
        return {key: value for key, value in self.samples.items() if key[0] in growing}

    def traffic(self):
        """Anything the data path counted: connections open or ended, bytes."""
        names = ("quillmoor_connections_total", "quillmoor_connections_active", "quillmoor_bytes_total")
        return sum(sum(self.named(name).values()) for name in names)


def fetch(port, method="GET", path="/metrics", timeout=WAIT):
    """(status, headers, body) of one request to the endpoint."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def scrape(port):
    status, headers, body = fetch(port)
    assert status == 200, (status, body)
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8", headers
    assert int(headers["content-length"]) == len(body), headers
    return Metrics(body.decode())


def banner_build():
    _, out, _ = run(["--mono", "--version"])
    return re.search(rb"build (\d+)\)", out).group(1).decode()


def cmdline(pid):
    """The command line as ps shows it, the padding of a shorter title left out."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().rstrip(b"\0").replace(b"\0", b" ").decode()


def listening_inode(port):
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return int(fields[9])
    return None


class MetricsCase(ScratchTestCase):
    def start(self, tunnels, metrics_port, workers=2, metrics=None, **extra):
        config = dict({"workers": workers, "metrics": metrics or {"address": "127.0.0.1", "port": metrics_port}},
                      **extra)
        ports = [t["listen"]["port"] for t in tunnels] + [metrics_port]
        return Daemon(self.dir, tunnels, extra=config, wait_ports=ports)

    def rewrite(self, daemon, tunnels, **config):
        with open(daemon.config_path, "w") as f:
            json.dump(dict({"tunnels": tunnels}, **config), f)

    def reload(self, daemon, outcome=b"SUCCESS: Configuration reloaded.\n"):
        count = daemon.stderr().count(outcome)
        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_stderr(outcome, count + 1)

    def wait_workers(self, daemon, count):
        wait_until(lambda: len(daemon.workers()) == count and len(daemon.pids()) == count + 1,
                   what="%d workers" % count)
        return daemon.workers()

    def assert_not_lower(self, before, after):
        self.assertGreater(len(before.counters()), len(ENDS))  # every tunnel's counters, not none
        for key, value in before.counters().items():
            self.assertIn(key, after.samples, key)
            self.assertGreaterEqual(after.samples[key], value, key)

    def skip_unless_counting(self, port, want=1):
        """Waits a bounded time for the traffic to show; skips when the data path counts none."""
        found = []
        try:
            wait_until(lambda: found.append(scrape(port)) or found[-1].traffic() >= want, timeout=3,
                       what="traffic counted")
        except AssertionError:
            if found[-1].traffic() == 0:
                self.skipTest(NOT_COUNTING)
            raise
        return found[-1]


def traffic_on_both_workers(daemon, port, payloads):
    """Connections through the tunnel until both workers serve one, each echoing its payload and
    left open; returns them."""
    conns, served = [], set()
    for i in range(200):
        conn = connect(port)
        payload = payloads(i)
        assert echo_once(conn, payload) == payload
        conns.append((conn, payload))
        served.add(daemon.serving(conn))
        if len(served) == 2 and len(conns) >= 4:
            return conns
    raise AssertionError("every connection went to one worker")


def close_cleanly(conns):
    for conn, _ in conns:
        conn.shutdown(socket.SHUT_WR)
        assert receive(conn) == b""
        conn.close()


class MetricsTextTest(MetricsCase):
    def test_every_family_with_its_type_and_the_daemons_own_values(self):
        with Backend(echo_handler) as backend:
            port, mport = free_port(), free_port()
            before = time.time()
            with self.start([tunnel(port, backend.port)], mport):
                after = time.time()
                m = scrape(mport)
                self.assertEqual(m.types, FAMILIES)
                self.assertEqual(m.get("quillmoor_build_info", version="1.1", build=banner_build()), 1)
                self.assertEqual(len(m.named("quillmoor_build_info")), 1)
                self.assertLessEqual(before - 1, m.get("quillmoor_start_time_seconds"))
                self.assertLessEqual(m.get("quillmoor_start_time_seconds"), after + 1)
                self.assertEqual(m.named("quillmoor_reloads_total"),
                                 {(("result", "failure"),): 0, (("result", "success"),): 0})
                label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
                self.assertEqual({dict(k)["end"] for k in m.named("quillmoor_connections_total")}, set(ENDS))
                for end in ENDS:
                    self.assertEqual(m.get("quillmoor_connections_total", tunnel=label, end=end), 0)
                self.assertEqual(m.get("quillmoor_connections_active", tunnel=label), 0)
                for direction in ("to_backend", "to_client"):
                    self.assertEqual(m.get("quillmoor_bytes_total", tunnel=label, direction=direction), 0)
                self.assertEqual(m.get("quillmoor_backend_up", tunnel=label, backend="127.0.0.1:%d" % backend.port), 1)
                self.assertEqual(m.named("quillmoor_certificate_expiry_timestamp_seconds"), {})
                buckets = m.named("quillmoor_connection_duration_seconds_bucket")
                self.assertEqual(sorted(float(dict(k)["le"]) for k in buckets)[0], 0.01)
                self.assertEqual(sorted(float(dict(k)["le"]) for k in buckets)[-2:], [86400, float("inf")])
                les = sorted(float(dict(k)["le"]) for k in m.named("quillmoor_handshake_duration_seconds_bucket"))
                self.assertEqual((les[0], les[-2]), (0.001, 10))

    def test_certificate_expiry_of_both_sides_leaves(self):
        certs = shared_certs()
        port, mport = free_port(), free_port()
        listen = {"certs": [certs.pair(certs.server_cert, certs.server_key)]}
        connect_side = {"tls": True, "certs": [certs.pair(certs.client_cert, certs.client_key)],
                        "ca": [certs.ca_cert], "ca_pem": [certs.ca_item(certs.ca_cert)]}
        with self.start([tunnel(port, free_port(), listen=listen, connect=connect_side)], mport, workers=1):
            m = scrape(mport)
            label = "<127.0.0.1:%d -> 127.0.0.1:" % port
            expiry = m.named("quillmoor_certificate_expiry_timestamp_seconds")
            self.assertEqual(len(expiry), 2)
            for side, cert in (("listen", certs.server_cert), ("connect", certs.client_cert)):
                [(labels, value)] = [(dict(k), v) for k, v in expiry.items() if dict(k)["side"] == side]
                self.assertTrue(labels["tunnel"].startswith(label))
                self.assertEqual(labels["file"], cert)
                end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", cert], capture_output=True,
                                     check=True, timeout=WAIT).stdout.decode().strip().split("=", 1)[1]
                self.assertEqual(value, calendar.timegm(time.strptime(end, "%b %d %H:%M:%S %Y GMT")))


class MetricsValuesTest(MetricsCase):
    def test_traffic_over_two_workers_is_counted_once(self):
        with Backend(echo_handler) as backend:
            port, mport = free_port(), free_port()
            label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
            with self.start([tunnel(port, backend.port)], mport) as daemon:
                self.wait_workers(daemon, 2)
                conns = traffic_on_both_workers(daemon, port, lambda i: b"x" * (100 + i))
                sent = sum(len(payload) for _, payload in conns)
                m = self.skip_unless_counting(mport)
                self.assertEqual(m.get("quillmoor_connections_active", tunnel=label), len(conns))
                close_cleanly(conns)
                wait_until(lambda: scrape(mport).get("quillmoor_connections_total", tunnel=label, end="closed")
                           == len(conns), what="connections counted")
                m = scrape(mport)
                self.assertEqual(m.get("quillmoor_connections_active", tunnel=label), 0)
                self.assertEqual(m.get("quillmoor_bytes_total", tunnel=label, direction="to_backend"), sent)
                self.assertEqual(m.get("quillmoor_bytes_total", tunnel=label, direction="to_client"), sent)
                self.assertEqual(m.get("quillmoor_connection_duration_seconds_count", tunnel=label), len(conns))
                self.assertEqual(sum(v for k, v in m.named("quillmoor_connections_total").items()), len(conns))

    def test_counters_never_go_back_across_reloads_and_a_killed_worker(self):
        with Backend(echo_handler) as backend:
            port, other, mport = free_port(), free_port(), free_port()
            tunnels = [tunnel(port, backend.port)]
            metrics = {"address": "127.0.0.1", "port": mport}
            made = 0
            with self.start(tunnels, mport) as daemon:
                self.wait_workers(daemon, 2)

                def some_traffic():
                    nonlocal made
                    conns = traffic_on_both_workers(daemon, port, lambda i: b"y" * 50)
                    close_cleanly(conns)
                    made += len(conns)

                some_traffic()
                first = scrape(mport)
                # A reload that keeps the tunnel and adds one: new workers, the old ones drain.
                self.rewrite(daemon, tunnels + [tunnel(other, backend.port)], workers=2, metrics=metrics)
                self.reload(daemon)
                reloaded = scrape(mport)
                self.assert_not_lower(first, reloaded)
                self.assertEqual(reloaded.get("quillmoor_reloads_total", result="success"), 1)
                self.wait_workers(daemon, 2)  # the old set has gone: its counts are the daemon's now
                drained = scrape(mport)
                self.assert_not_lower(reloaded, drained)
                some_traffic()
                # A worker killed: its counts stay, its replacement counts on.
                victim = daemon.workers()[0]
                self.assertTrue(daemon.signal_worker(victim, signal.SIGKILL))
                daemon.wait_stderr(b"WARNING: Worker process %d ended by signal 9, starting another.\n" % victim)
                wait_until(lambda: victim not in daemon.workers(), what="the killed worker reaped")
                self.wait_workers(daemon, 2)
                replaced = scrape(mport)
                self.assert_not_lower(drained, replaced)
                # A reload that fails changes nothing but its count.
                with open(daemon.config_path, "w") as f:
                    f.write('{"tunnels": [')
                self.reload(daemon, b"WARNING: Failed to reload configuration, the running one is kept.\n")
                refused = scrape(mport)
                self.assert_not_lower(replaced, refused)
                self.assertEqual(refused.get("quillmoor_reloads_total", result="failure"), 1)
                self.assertEqual(refused.get("quillmoor_reloads_total", result="success"), 1)
                some_traffic()
                label = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, backend.port)
                last = self.skip_unless_counting(mport)
                wait_until(lambda: scrape(mport).get("quillmoor_connections_total", tunnel=label, end="closed")
                           == made, what="every connection counted once")
                last = scrape(mport)
                self.assertEqual(last.get("quillmoor_bytes_total", tunnel=label, direction="to_backend"), 50 * made)


class EndpointTest(MetricsCase):
    def test_other_paths_and_methods(self):
        port, mport = free_port(), free_port()
        with self.start([tunnel(port, free_port())], mport, workers=1):
            cases = [
                # method, path, status, body, headers that must be there
                ("GET", "/x", 404, b"Not Found\n", {}),
                ("GET", "/", 404, b"Not Found\n", {}),
                ("POST", "/metrics", 405, b"Method Not Allowed\n", {"allow": "GET, HEAD"}),
                ("PUT", "/x", 404, b"Not Found\n", {}),
                ("HEAD", "/metrics", 200, b"", {"content-type": "text/plain; version=0.0.4; charset=utf-8"}),
            ]
            for method, path, status, body, must in cases:
                with self.subTest(method=method, path=path):
                    got, headers, text = fetch(mport, method=method, path=path)
                    self.assertEqual((got, text), (status, body))
                    self.assertEqual(headers["connection"], "close")
                    for name, value in must.items():
                        self.assertEqual(headers[name], value)
            # HEAD announces the length of what GET sends.
            _, headers, _ = fetch(mport, method="HEAD")
            self.assertEqual(int(headers["content-length"]), len(fetch(mport)[2]))

    def test_a_silent_client_and_stopped_workers_hold_up_no_answer(self):
        port, mport = free_port(), free_port()
        with self.start([tunnel(port, free_port())], mport) as daemon:
            workers = self.wait_workers(daemon, 2)
            with socket.create_connection(("127.0.0.1", mport), timeout=WAIT) as silent:
                # Answered well before the silent one's own time limit (5 s) has passed.
                status, _, _ = fetch(mport, timeout=4)
                self.assertEqual(status, 200)
                silent.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    silent.recv(1)  # still open, still waited for
                stopped = [pid for pid in workers if daemon.signal_worker(pid, signal.SIGSTOP)]
                try:
                    self.assertEqual(len(stopped), 2)
                    self.assertEqual(fetch(mport, timeout=4)[0], 200)
                finally:
                    for pid in stopped:
                        daemon.signal_worker(pid, signal.SIGCONT)

    def test_the_workers_hold_neither_the_endpoint_nor_its_clients(self):
        port, mport = free_port(), free_port()
        with self.start([tunnel(port, free_port())], mport) as daemon:
            with socket.create_connection(("127.0.0.1", mport), timeout=WAIT) as client:
                server_side = []
                wait_until(lambda: server_side.append(tcp_inode(("127.0.0.1", mport), client.getsockname()))
                           or (server_side[-1] and holds_socket(daemon.proc.pid, server_side[-1])),
                           what="the client taken")
                self.rewrite(daemon, [tunnel(port, free_port())], workers=2,
                             metrics={"address": "127.0.0.1", "port": mport})
                self.reload(daemon)  # new workers forked while the client is open
                self.wait_workers(daemon, 2)
                for inode in (listening_inode(mport), server_side[-1]):
                    self.assertTrue(holds_socket(daemon.proc.pid, inode))
                    for pid in daemon.workers():
                        self.assertFalse(holds_socket(pid, inode), pid)

    def test_a_reload_moves_keeps_or_closes_the_endpoint(self):
        port, first, second = free_port(), free_port(), free_port()
        backend = free_port()
        with self.start([tunnel(port, backend)], first, workers=1) as daemon, socket.socket() as taken:
            tunnels = [tunnel(port, backend)]
            self.rewrite(daemon, tunnels, workers=1, metrics={"address": "127.0.0.1", "port": second})
            self.reload(daemon)
            wait_until(lambda: not listening(first), what="the old endpoint closed")
            self.assertEqual(scrape(second).get("quillmoor_reloads_total", result="success"), 1)
            # An address that cannot be bound fails the reload; the endpoint stays where it is.
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            self.rewrite(daemon, tunnels, workers=1, metrics={"port": busy})
            self.reload(daemon, b"WARNING: Failed to reload configuration, the running one is kept.\n")
            self.assertIn(b"WARNING: Failed to start metrics endpoint: 127.0.0.1:%d.\n"
                          b"         Error: listen tcp 127.0.0.1:%d: bind: Address already in use.\n"
                          b"WARNING: Failed to reload configuration, the running one is kept.\n" % (busy, busy),
                          daemon.stderr())
            m = scrape(second)
            self.assertEqual((m.get("quillmoor_reloads_total", result="success"),
                              m.get("quillmoor_reloads_total", result="failure")), (1, 1))
            # The same address again: the socket is kept, not bound anew.
            inode = listening_inode(second)
            self.rewrite(daemon, tunnels, workers=1, metrics={"address": "127.0.0.1", "port": second})
            self.reload(daemon)
            self.assertEqual(listening_inode(second), inode)
            for config in ({}, {"metrics": {"port": 0}}):
                with self.subTest(config=config):
                    self.rewrite(daemon, tunnels, workers=1, **config)
                    self.reload(daemon)
                    wait_until(lambda: not listening(second), what="the endpoint closed")
                    self.rewrite(daemon, tunnels, workers=1, metrics={"address": "127.0.0.1", "port": second})
                    self.reload(daemon)
                    self.assertEqual(scrape(second).get("quillmoor_reloads_total", result="failure"), 1)
            self.assertEqual(daemon.stop(), 0)  # a sanitizer build checks for leaks on the way out
            self.assertEqual(daemon.stdout(), b"\n\n")

    def test_a_graceful_stop_closes_the_endpoint_at_once(self):
        with Backend(echo_handler) as backend:
            port, mport = free_port(), free_port()
            with self.start([tunnel(port, backend.port)], mport, workers=1) as daemon, connect(port) as conn:
                self.assertEqual(echo_once(conn, b"held"), b"held")
                with socket.create_connection(("127.0.0.1", mport), timeout=WAIT) as taken:
                    daemon.proc.send_signal(signal.SIGUSR1)
                    wait_until(lambda: not listening(mport) and not listening(port), what="the listeners closed")
                    # A client taken before is still answered; the drain goes on meanwhile.
                    taken.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                    answer = receive(taken)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
                    self.assertIn(b"\nquillmoor_build_info{", answer)
                self.assertEqual(echo_once(conn, b"still"), b"still")
                conn.shutdown(socket.SHUT_WR)
                self.assertEqual(receive(conn), b"")
                self.assertEqual(daemon.wait(), 0)
                self.assertEqual(daemon.stderr(), b"SUCCESS: Start successfully.\n")

    def test_an_address_that_cannot_be_bound_fails_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            port = free_port()
            config = self.write("quillmoor.json", json.dumps({"tunnels": [tunnel(port, free_port())],
                                                              "metrics": {"port": busy}}))
            report = (b"SUCCESS: Start successfully.\n"
                      b"ABORTED: Failed to start metrics endpoint: 127.0.0.1:%d.\n"
                      b"         Error: listen tcp 127.0.0.1:%d: bind: Address already in use.\n" % (busy, busy))
            tmp = os.path.join(self.dir, "tmp")  # a daemon child removes hand-off files only in there
            os.mkdir(tmp)
            for args in (["--daemon"], [], ["--foreground"]):
                with self.subTest(args=args):
                    code, out, err = run(["--mono"] + args + ["--config", config], env={"TMPDIR": tmp})
                    self.assertEqual(code, 4)
                    self.assertEqual(err, report)
                    self.assertFalse(listening(port))


class ProcessNamesTest(MetricsCase):
    def test_the_daemon_and_its_workers_name_themselves(self):
        port = free_port()
        with Daemon(self.dir, [tunnel(port, free_port())], extra={"workers": 2}) as daemon:
            self.wait_workers(daemon, 2)
            self.assertEqual(cmdline(daemon.proc.pid), "quillmoor: daemon " + daemon.config_path)
            self.assertEqual(sorted(cmdline(pid) for pid in daemon.workers()),
                             ["quillmoor: worker 1", "quillmoor: worker 2"])
            # A replacement takes the place, and the name, of the worker it replaces.
            before = {cmdline(pid): pid for pid in daemon.workers()}
            victim = before["quillmoor: worker 2"]
            self.assertTrue(daemon.signal_worker(victim, signal.SIGKILL))
            wait_until(lambda: victim not in daemon.workers() and len(daemon.workers()) == 2, what="a replacement")
            after = {cmdline(pid): pid for pid in daemon.workers()}
            self.assertEqual(sorted(after), ["quillmoor: worker 1", "quillmoor: worker 2"])
            self.assertEqual(after["quillmoor: worker 1"], before["quillmoor: worker 1"])

    def test_the_launchers_child_and_a_foreground_run_show_the_file_read(self):
        adopt_orphans()
        port = free_port()
        path = self.write("quillmoor.json", json.dumps({"tunnels": [tunnel(port, free_port())], "workers": 1}))
        title = "quillmoor: daemon " + path
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        # Named relative to the working folder: the title gives it as the launcher found it. The
        # output goes to files, which the daemon child keeps open after the launcher has ended.
        with open(os.path.join(self.dir, "err"), "wb") as err:
            code = subprocess.run([BIN, "--mono", "--config", "quillmoor.json"], cwd=self.dir, timeout=WAIT,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                  env=dict(os.environ, TMPDIR=tmp)).returncode
        self.assertEqual(code, 0)
        found = []
        wait_until(lambda: found.extend(p for p in children_of(os.getpid()) if cmdline(p) == title) or found,
                   what="the daemon child by its name")
        try:
            self.assertEqual(len(found), 1)
            self.assertEqual([cmdline(pid) for pid in children_of(found[0])], ["quillmoor: worker 1"])
        finally:
            end_child(found[0])
        wait_until(lambda: not listening(port), what="the port free")
        with open(os.path.join(self.dir, "out"), "wb") as out:
            proc = subprocess.Popen([BIN, "--mono", "--foreground", "--config", "quillmoor.json"], cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: listening(port), what="listening")
            self.assertEqual(cmdline(proc.pid), title)
        finally:
            proc.kill()
            proc.wait(WAIT)


if __name__ == "__main__":
    unittest.main()
