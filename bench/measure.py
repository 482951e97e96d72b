"""The benchmark's runs: one tunnel started for one case with its backend, the load generator
driven against it, and the checks of what every side saw."""
import json
import os
import resource
import select
import subprocess
import time

import procstat
import tunnels


def free_ports(n):
    """n distinct free ports: the sockets stay bound until all are chosen, since a port just
    closed may be handed out again at once."""
    import socket
    held = [socket.socket() for _ in range(n)]
    try:
        for s in held:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def bare_server(ctx, case, port, workers, kind):
    """The floor of a TLS-terminating tunnel on OpenSSL 3.0: the backend's own lean epoll TLS
    server answering the clients itself, with no backend connection at all. For the idle runs
    it frees the record buffers of idle connections, as a lean server would."""
    cmd = [ctx.bins["backend"], "--listen", "127.0.0.1:%d" % port, "--threads", str(workers)]
    if kind == "idle":
        cmd.append("--release-buffers")
    if case.resume:
        cmd.append("--tickets")
    if case.listen_tls:
        cert = ctx.certs[case.alg]
        cmd += ["--tls", "--cert", cert["cert"], "--key", cert["key"]] + case.tls_args()
        if case.client_auth:
            cmd += ["--client-ca", cert["ca"]]
    return cmd


def pinned(cpus, cmd):
    return ["taskset", "-c", ",".join(map(str, cpus))] + cmd


def stop(proc, timeout=5):
    """Ends a process that this run started, then whatever it forked that outlived it: those
    became children of this process (bench/run adopts orphans), and only such children are
    killed. A pid of the family that is anybody else's by then is no longer the process it was."""
    if proc.poll() is not None:
        return
    family = procstat.tree(proc.pid)
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)
    procstat.end_orphans(family[1:], timeout)


def variant_config(ctx):
    """The variants' top-level keys; a metrics object without a port gets a free one."""
    top = json.loads(json.dumps(ctx.variant_config))
    if isinstance(top.get("metrics"), dict) and "port" not in top["metrics"]:
        top["metrics"]["port"] = free_ports(1)[0]
    return top


def read_line(pipe, timeout, what):
    """One line of a child's text output, waited for a bounded time; read a byte at a time, so
    that nothing after the line is taken from the pipe before its reader gets there."""
    fd, line = pipe.fileno(), b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("no line from %s within %g s" % (what, timeout))
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line.decode()


def wait_listening(proc, port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            return False
        if procstat.listening(port):
            return True
        time.sleep(0.01)
    return False


class Run:
    """One tunnel started for one case: the backend, the tunnel, and the checks so far."""

    def __init__(self, ctx, name, case, workers, tunnel_cpus, kind, proxy=False):
        self.ctx, self.name, self.case = ctx, name, case
        # The PROXY path: the clients send a v2 header, the tunnel reads one on its listen side
        # and sends one to the backend, which checks and drops it.
        self.proxy = proxy
        self.problems, self.sent_total, self.received_total = [], 0, 0
        folder = os.path.join(ctx.out, "runs", "%s-%s-%d-%d" % (
            case.name.replace(" ", "_"), name + ("-proxy" if proxy else ""), workers,
            ctx.counter()))
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        bport, self.port = free_ports(2)
        backend = [ctx.bins["backend"], "--listen", "127.0.0.1:%d" % bport,
                   "--threads", str(len(ctx.backend_cpus))]
        if case.connect_tls:
            cert = ctx.certs[case.alg]
            backend += ["--tls", "--cert", cert["cert"], "--key", cert["key"]] + case.tls_args()
        if proxy:
            backend.append("--proxy-v2")
        self.backend = subprocess.Popen(pinned(ctx.backend_cpus, backend), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        try:
            read_line(self.backend.stdout, 30, "the backend")  # "listening ...": it is ready
        except RuntimeError:
            stop(self.backend)
            raise
        args = (case, ctx.certs, self.port, bport, workers, folder)
        self.workers, self.cpus = workers, tunnel_cpus
        self.log = open(os.path.join(folder, "tunnel.log"), "w")
        for mode in ("foreground", "daemon") if ctx.qm_mode == "auto" else (ctx.qm_mode,):
            if name == "bare":
                command = bare_server(ctx, case, self.port, workers, kind)
            elif name == "quillmoor" or name in ctx.variants:
                binary = ctx.variants.get(name, ctx.bins["quillmoor"])
                listen = ctx.variant_listen if name in ctx.variants else {}
                top = variant_config(ctx) if name in ctx.variants else {}
                connect = {}
                if proxy:
                    listen = dict(listen, **PROXY_KEYS)
                    connect = dict(PROXY_KEYS)
                command = tunnels.Quillmoor(binary, mode, *args, listen_keys=listen,
                                            top_keys=top, connect_keys=connect).command()
            else:
                command = tunnels.PEERS[name](*args).command()
            self.proc = subprocess.Popen(pinned(tunnel_cpus, command), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE if name == "bare" else self.log,
                                         stderr=self.log, cwd=folder, text=True)
            if wait_listening(self.proc, self.port):
                if ctx.qm_mode == "auto" and command[1:2] == ["--daemon"]:
                    ctx.notes.append("quillmoor --foreground started no tunnel, so it was run "
                                     "as its daemon child (--daemon), which runs the same "
                                     "tunnel runner")
                    ctx.qm_mode = "daemon"
                elif ctx.qm_mode == "auto" and command[1:2] == ["--foreground"]:
                    ctx.qm_mode = "foreground"
                return
            stop(self.proc)
            if name not in ("quillmoor", *ctx.variants):
                break
        self.problems.append("tunnel did not start (see %s)" % self.log.name)

    @property
    def up(self):
        return not self.problems

    def loadgen_args(self, mode, client_cert=True):
        a = [self.ctx.bins["loadgen"], "--mode", mode, "--connect", "127.0.0.1:%d" % self.port,
             "--expect", self.case.expected_label if self.case.listen_tls else "plain"]
        if self.case.listen_tls:
            a += ["--tls"] + self.case.tls_args()
            if self.case.client_auth and client_cert:
                cert = self.ctx.certs[self.case.alg]
                a += ["--cert", cert["client_cert"], "--key", cert["client_key"]]
        if self.proxy:
            a.append("--proxy-v2")
        return a

    def loadgen(self, mode, extra, client_cert=True, count_bytes=True, counters=False):
        """Runs the load generator once; returns its report with the CPU seconds the tunnel
        and the load generator spent on it, and with counters the tunnel's cycles and
        instructions where the machine can count them."""
        cmd = pinned(self.ctx.loadgen_cpus, self.loadgen_args(mode, client_cert) + extra)
        counting = Counters(self.proc.pid, self.folder) if counters and counters_work() else None
        perf = None
        if self.ctx.perf == self.name and "--count" not in extra:
            tree = ",".join(str(pid) for pid in procstat.tree(self.proc.pid))  # workers included
            perf = subprocess.Popen(["perf", "record", "-g", "-q", "-p", tree, "-o",
                                     os.path.join(self.folder, "perf-%s.data" % mode)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        before = procstat.cpu_seconds(self.proc.pid)
        # Only the load generator is reaped in this window, so the children's usage is its.
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = p.communicate(timeout=120)
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        after = procstat.cpu_seconds(self.proc.pid)
        if perf:
            perf.send_signal(2)
            perf.wait(60)
        res = json.loads(out.strip().splitlines()[-1]) if out.strip() else {"ok": False}
        if counting:
            res.update(counting.stop())
        res["tunnel_cpu"] = after - before
        res["loadgen_cpu"] = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
        res["stderr"] = err.strip()[-1500:]  # the hang guard's line per unfinished stream fits
        if count_bytes:
            self.sent_total += res.get("sent", 0)
            self.received_total += res.get("received", 0)
        return res

    def check(self, what, res, expect_ok=True):
        if bool(res.get("ok")) != expect_ok:
            self.problems.append("%s: %s" % (what, json.dumps(
                {k: res.get(k) for k in ("ok", "errors", "refused", "failed_handshake", "failed_exchange",
                                         "mismatches", "first_mismatch", "wrong_tls", "sent", "received",
                                         "seconds", "tls", "stderr")})))

    def finish(self):
        """Stops the tunnel and the backend and checks what the backend saw."""
        if self.proc.poll() is not None and self.up:
            self.problems.append("tunnel exited early with %s" % self.proc.returncode)
        # The bare server is its own backend: its report is the one to check.
        sink = self.proc if self.name == "bare" else self.backend
        if sink is self.backend:
            stop(self.proc)
        sink.terminate()
        out, _ = sink.communicate(timeout=10)
        if sink is self.proc:
            self.backend.terminate()
            self.backend.communicate(timeout=10)
        self.log.close()
        try:
            seen = json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            self.problems.append("backend gave no report")
            return
        if self.up and seen["bytes"] != self.sent_total:
            self.problems.append("backend received %d bytes, clients sent %d" % (
                seen["bytes"], self.sent_total))
        # Echoed and sourced bytes alike: the clients read to the end of every stream.
        if self.up and seen.get("sent", self.received_total) != self.received_total:
            self.problems.append("backend sent %d bytes, clients received %d" % (
                seen["sent"], self.received_total))
        if seen.get("mismatches"):
            self.problems.append("%d wrong reads reached the backend's sink" % seen["mismatches"])
        # Every connection the tunnel made carried one whole header, with the TLS TLVs a
        # TLS-terminating listen side adds.
        if self.proxy and self.up:
            want = seen["accepted"]
            if seen.get("proxy_bad") or seen.get("proxy_headers") != want:
                self.problems.append("backend: %s PROXY headers and %s bad ones in %d "
                                     "connections" % (seen.get("proxy_headers"),
                                                      seen.get("proxy_bad"), want))
            elif self.case.listen_tls and seen.get("proxy_tlvs") != want:
                self.problems.append("backend: %s of %d PROXY headers had TLVs" % (
                    seen.get("proxy_tlvs"), want))
        if self.case.connect_tls:
            labels = set(seen["tls"])
            if labels - {self.case.expected_label}:
                self.problems.append("backend negotiated %s, want only %s" % (
                    sorted(labels), self.case.expected_label))
        self.backend_seen = seen


PROXY_KEYS = {"proxy-protocol": "v2"}


# ---------------------------------------------------------------- hardware counters

_COUNTERS = ["cycles", "instructions"]
_counters_work = None


def counters_work():
    """Whether perf can count cycles and instructions here (not every virtual machine can)."""
    global _counters_work
    if _counters_work is None:
        try:
            r = subprocess.run(["perf", "stat", "-x,", "-e", ",".join(_COUNTERS), "true"],
                               capture_output=True, text=True, timeout=20)
            _counters_work = r.returncode == 0 and len(_parse_counters(r.stderr)) == len(_COUNTERS)
        except (OSError, subprocess.SubprocessError):
            _counters_work = False
    return _counters_work


def _parse_counters(text):
    counts = {}
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in _COUNTERS and fields[0].isdigit():
            counts["tunnel_" + fields[2]] = int(fields[0])
    return counts


class Counters:
    """perf stat over every thread of the tunnel's processes while one measurement runs.
    Instructions per unit of work tell extra work (locks that spin, retries) from the same
    work done slower (caches, memory, the host)."""

    def __init__(self, root, folder):
        self.path = os.path.join(folder, "counters.csv")
        pids = ",".join(str(p) for p in procstat.tree(root))
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", ",".join(_COUNTERS), "-p", pids,
                                      "-o", self.path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.2)  # attached before the load starts

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(60)
        try:
            with open(self.path) as f:
                return _parse_counters(f.read())
        except OSError:
            return {}


# ---------------------------------------------------------------- system calls


def syscalls_work():
    """Whether perf can count the kernel's system-call tracepoints here."""
    try:
        r = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "true"],
                           capture_output=True, text=True, timeout=20)
        return r.returncode == 0 and any(
            line.split(",")[0].isdigit() for line in r.stderr.splitlines())
    except (OSError, subprocess.SubprocessError):
        return False


class SyscallCounts:
    """System calls of every thread of the tunnel's processes by name, counted in the kernel
    at each call's entry tracepoint (perf stat): no stop per call as under strace's ptrace, no
    record per call as under perf trace, so the tunnel runs at its usual pace and batches its
    events as usual. The events open disabled and are switched on and off around the load,
    with perf's acknowledgement awaited each time."""

    def __init__(self, root, folder, tag):
        self.path = os.path.join(folder, "syscalls-%s.csv" % tag)
        pids = ",".join(str(p) for p in procstat.tree(root))
        ctl_r, self.ctl = os.pipe()
        self.ack, ack_w = os.pipe()
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x,", "-D", "-1", "--control", "fd:%d,%d" % (ctl_r, ack_w),
             "-e", "syscalls:sys_enter_*", "-e", "raw_syscalls:sys_enter", "-p", pids,
             "-o", self.path], pass_fds=(ctl_r, ack_w),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(ctl_r)
        os.close(ack_w)
        self._command("enable")

    def _command(self, what):
        os.write(self.ctl, what.encode() + b"\n")
        if not select.select([self.ack], [], [], 30)[0] or not os.read(self.ack, 64):
            raise RuntimeError("perf stat did not acknowledge %r within 30 s" % what)

    def stop(self):
        """{call name: count}, with "all" the total of every call."""
        try:
            self._command("disable")
        finally:
            self.proc.send_signal(2)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
            os.close(self.ctl)
            os.close(self.ack)
        counts = {}
        with open(self.path) as f:
            for line in f:
                fields = line.split(",")
                if len(fields) < 3 or not fields[0].isdigit() or fields[0] == "0":
                    continue
                if fields[2] == "raw_syscalls:sys_enter":
                    counts["all"] = int(fields[0])
                elif fields[2].startswith("syscalls:sys_enter_"):
                    counts[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
        return counts


SYSCALL_CONNS = 4000      # short connections counted, 64 at a time
SYSCALL_EXCHANGES = 2000  # round trips of each of the 16 long-lived connections


def measure_syscalls(run, ctx):
    """System calls of the tunnel per short connection (full handshake, a 64-byte request and
    its answer, close; 64 clients at a time as in the timed runs) and per round trip of a
    64-byte request on 16 long-lived connections. Both include the tunnel's idle calls while
    counting (a few per second, against some 10^5 counted), and the round trips the 16
    connections' own set-up and end (under 1 %)."""
    fig = {}
    procs = str(len(ctx.loadgen_cpus))
    conns = max(64, int(SYSCALL_CONNS * ctx.syscall_scale))
    exchanges = max(50, int(SYSCALL_EXCHANGES * ctx.syscall_scale))
    for key, mode, extra in (
            ("conn", "handshake", ["--conns", str(ctx.hs_conns), "--procs", procs,
                                   "--count", str(conns)]),
            ("rt", "latency", ["--conns", "16", "--threads", str(min(4, len(ctx.loadgen_cpus))),
                               "--exchanges", str(exchanges)])):
        counting = SyscallCounts(run.proc.pid, run.folder, key)
        try:
            res = run.loadgen(mode, extra)
        finally:
            counts = counting.stop()
        run.check("system calls, %s" % mode, res)
        units = res.get("handshakes" if mode == "handshake" else "exchanges")
        if units and res.get("ok"):
            for name, n in counts.items():
                fig["sc_%s_%s" % (key, name)] = n / units
    return fig


# ---------------------------------------------------------------- measurements


def probe(run):
    """One exchange that checks the path and the negotiated TLS; S4 also checks that a
    client without a certificate is refused, S5 that a second connection resumes the first."""
    if run.case.resume:
        res = run.loadgen("handshake", ["--conns", "1", "--count", "2", "--resume"])
        run.check("probe", res)
        if res.get("ok") and res.get("resumed") != 1:
            run.problems.append("probe: the second connection did not resume the first "
                                "(%s)" % json.dumps(res.get("tls")))
        return
    res = run.loadgen("handshake", ["--conns", "1", "--count", "1"])
    run.check("probe", res)
    if run.case.client_auth:
        res = run.loadgen("handshake", ["--conns", "1", "--count", "1"], client_cert=False,
                          count_bytes=False)
        run.check("probe without client certificate", res, expect_ok=False)


# Each client's first connection is a full handshake, the rest must resume: a share below this
# means tickets were refused (a fault of the set-up, not a slow run).
RESUMED_MIN = 0.99


def measure_resumed(run, ctx):
    """S5: every client offers the ticket of its previous connection; CPU per connection and
    resumptions per second, with the share of handshakes the server resumed."""
    secs, procs = str(ctx.seconds), str(len(ctx.loadgen_cpus))
    rs = run.loadgen("handshake", ["--conns", str(ctx.hs_conns), "--procs", procs,
                                   "--seconds", secs, "--resume"])
    run.check("resumed handshakes", rs)
    fig = {}
    if not rs.get("handshakes"):
        return fig
    offered, resumed = rs.get("offered", 0), rs.get("resumed", 0)
    if resumed < RESUMED_MIN * offered:
        run.problems.append("resumed handshakes: %d of %d offered tickets accepted (%s)" % (
            resumed, offered, json.dumps(rs.get("tls"))))
    # The first connection of each client is a full handshake; with 64 clients they are
    # under 1 % of a 2 s run, and their CPU stays in the figure.
    fig["rs_cpu_us"] = rs["tunnel_cpu"] / rs["handshakes"] * 1e6
    fig["rs_rate"] = resumed / rs["seconds"]
    fig["rs_share"] = resumed / rs["handshakes"]
    fig["rs_tickets"] = rs.get("tickets", 0) / rs["handshakes"]
    fig["rs_util"] = rs["tunnel_cpu"] / rs["seconds"] / run.workers
    fig["rs_lg_util"] = rs["loadgen_cpu"] / rs["seconds"] / len(ctx.loadgen_cpus)
    return fig


def measure_bulk(run, ctx, direction):
    """8 streams for the measurement time: both ways through the echo (bytes = sent +
    received), or one way (bytes = those of that direction)."""
    procs = str(len(ctx.loadgen_cpus))
    bulk = run.loadgen("bulk", ["--conns", "8", "--procs", procs, "--seconds", str(ctx.seconds),
                                "--direction", direction])
    run.check("bulk %s" % direction, bulk)
    moved = {"both": bulk.get("sent", 0) + bulk.get("received", 0),
             "up": bulk.get("sent", 0), "down": bulk.get("received", 0)}[direction]
    key = {"both": "bulk", "up": "up", "down": "down"}[direction]
    if not moved:
        return {}
    return {key + "_cpu_s_gb": bulk["tunnel_cpu"] / (moved / 1e9),
            key + "_mb_s": moved / bulk["seconds"] / 1e6,
            key + "_util": bulk["tunnel_cpu"] / bulk["seconds"] / run.workers,
            key + "_lg_util": bulk["loadgen_cpu"] / bulk["seconds"] / len(ctx.loadgen_cpus)}


def handshake_figures(prefix, hs, run, ctx):
    """CPU per handshake, rate and both sides' use of their CPUs from one handshake load, under
    keys that start with prefix; none when no handshake completed."""
    if not hs.get("handshakes"):
        return {}
    return {prefix + "_cpu_us": hs["tunnel_cpu"] / hs["handshakes"] * 1e6,
            prefix + "_rate": hs["handshakes"] / hs["seconds"],
            prefix + "_util": hs["tunnel_cpu"] / hs["seconds"] / run.workers,
            prefix + "_lg_util": hs["loadgen_cpu"] / hs["seconds"] / len(ctx.loadgen_cpus)}


def measure_timed(run, ctx):
    """Full handshakes, bulk (both ways, and in S1 and S2 each way alone) and latency; S5 its
    resumed handshakes alone. Returns the figures of this run."""
    if run.case.resume:
        return measure_resumed(run, ctx) if "resumed" in ctx.measures else {}
    # Worker processes, not threads: OpenSSL 3.0's client contends on its locks.
    secs, procs = str(ctx.seconds), str(len(ctx.loadgen_cpus))
    fig = {}
    if "handshake" in ctx.measures:
        hs = run.loadgen("handshake", ["--conns", str(ctx.hs_conns), "--procs", procs,
                                       "--seconds", secs])
        run.check("handshakes", hs)
        fig.update(handshake_figures("hs", hs, run, ctx))
    if "bulk" in ctx.measures:
        fig.update(measure_bulk(run, ctx, "both"))
        if run.case.scenario in ("S1", "S2"):
            for direction in ("up", "down"):
                fig.update(measure_bulk(run, ctx, direction))
    if "latency" not in ctx.measures:
        return fig
    lat = run.loadgen("latency", ["--conns", "16", "--threads", str(min(4, len(ctx.loadgen_cpus))),
                                  "--seconds", secs])
    run.check("latency", lat)
    if lat.get("exchanges"):
        fig.update(lat_p50_us=lat["p50_us"], lat_p99_us=lat["p99_us"],
                   lat_p999_us=lat["p999_us"],
                   lat_cpu_us=lat["tunnel_cpu"] / lat["exchanges"] * 1e6)
    return fig


PROXY_WIRE_CONNS = 200  # connections, one at a time, whose segments and set-up time are read


def measure_proxy(run, ctx):
    """S1's connection set-up, with or without the PROXY keys (run.proxy): the CPU per
    connection under the handshake load of the timed runs, then what a connection costs on
    the wire, one at a time: its TCP data segments each way as the client's socket counted
    them, and the time from its connect to the end of its handshake. A header that cost a
    round trip or a flight of its own would show in both."""
    secs, procs = str(ctx.seconds), str(len(ctx.loadgen_cpus))
    fig = {}
    hs = run.loadgen("handshake", ["--conns", str(ctx.hs_conns), "--procs", procs,
                                   "--seconds", secs])
    run.check("connections", hs)
    fig.update(handshake_figures("pp", hs, run, ctx))
    n = max(10, int(PROXY_WIRE_CONNS * ctx.syscall_scale))
    wire = run.loadgen("handshake", ["--conns", "1", "--count", str(n), "--segments"])
    run.check("connections one at a time", wire)
    if wire.get("counted"):
        fig["pp_segs_out"] = wire["data_segs_out"] / wire["counted"]
        fig["pp_segs_in"] = wire["data_segs_in"] / wire["counted"]
        fig["pp_setup_us"] = wire["setup_us"]
    return fig


def measure_idle(run, ctx):
    """Memory per idle connection after each step of opened connections."""
    fig = {}
    # Connections through every worker first, so that what a worker keeps after its first
    # connections (its heap, the library's per-thread state, the pages of shared code it has
    # touched) does not go on the idle connections' account.
    warm = run.loadgen("handshake", ["--conns", str(ctx.hs_conns), "--procs", str(len(ctx.loadgen_cpus)),
                                     "--seconds", "0.3"])
    run.check("warm-up", warm)
    time.sleep(0.2)
    p = subprocess.Popen(pinned(ctx.loadgen_cpus, run.loadgen_args("idle")),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    time.sleep(0.2)
    rss0, pss0 = procstat.memory_kib(run.proc.pid)
    opened, marks = 0, []
    try:
        for total in ctx.idle_steps:
            p.stdin.write("open %d\n" % (total - opened))
            p.stdin.flush()
            res = json.loads(read_line(p.stdout, 300, "the idle load generator"))
            opened = total
            run.sent_total += res["sent"] - run.__dict__.get("_idle_sent", 0)
            run.received_total += res["received"] - run.__dict__.get("_idle_received", 0)
            run._idle_sent, run._idle_received = res["sent"], res["received"]
            if res["handshakes"] != total or not res["ok"]:
                run.check("idle %d" % total, res)
                break
            # Idle means quiet for a while: long enough for a tunnel that trims its heap after
            # connections came (Quillmoor's workers look every two seconds) to have done so.
            time.sleep(ctx.idle_quiet)
            rss, pss = procstat.memory_kib(run.proc.pid)
            fig["idle_rss_kib_%d" % total] = (rss - rss0) / total
            fig["idle_pss_kib_%d" % total] = (pss - pss0) / total
            if len(marks) == 1:  # what each connection past the first step added
                first, rss1 = marks[0]
                fig["idle_rss_marginal_kib"] = (rss - rss1) / (total - first)
            marks.append((total, rss))
    finally:
        p.stdin.close()
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)
    return fig
