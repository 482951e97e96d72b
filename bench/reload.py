"""R1, reloads under load: Quillmoor with a hundred TLS tunnels (S1's shape: TLS in, a plain
backend), the handshake load on some of them, and a series of reloads (SIGHUP) while it runs.
Each reload serves the certificate file with other contents, and some add or remove a tunnel,
so that the configuration is really read again and its change seen from outside.

Measured per reload: SIGHUP to READY=1 on the driver's own notification socket (the daemon's
RELOADING=1 carries its own start time too), the time until the old workers have ended, and
until a new connection is served the new certificate. Over the run: the connections the load
generator began, those refused, those that failed in the handshake and after it (a lost
connection is any of these, on a tunnel that every configuration keeps), the handshake rate
before, during and after the reloads, and the daemon's children at the end (only the serving
workers may be left)."""
import json
import os
import random
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import time

import procstat
from measure import pinned, read_line, stop
import tunnels

SCENARIO = "R1"
CASE = "R1 reload"

# tunnels: configured at the start; loaded: of those, the ones under the load, which every
# configuration keeps; quiet: reloads before any load, for comparison; reloads under the load
# and the seconds between their starts; the load's seconds before the first and after the
# last; concurrent connections of the load; timeline bucket (ms).
PLANS = {
    "full": dict(tunnels=100, loaded=10, quiet=3, reloads=10, gap=0.5, before=2.0, after=1.0,
                 conns=64, step_ms=50),
    "smoke": dict(tunnels=100, loaded=4, quiet=1, reloads=4, gap=0.25, before=0.6, after=0.3,
                  conns=8, step_ms=50),
}
PLANS["quick"] = PLANS["full"]

WORKERS = 2
HELD = 4  # long-lived connections, an exchange every 10 ms each, across all the reloads
WARM_UP = 0.25  # seconds of the load left out of the rate before the reloads
# Bounds of the driver's waits: WAIT for a reload's notifications and for the workers at the
# end, FOLLOW for what must follow a reload (the old workers ended, the new certificate served,
# a port served or refused). They catch a hang or a change that never comes, never a slow
# machine: the smoke run judges no time.
WAIT = 30
FOLLOW = 10
LOAD_LIMIT = 300  # seconds the load generator runs at most, if its input never ends


def schedule(count):
    """What each reload changes besides the certificate: the first adds a tunnel on a port of
    its own, the second removes it, later ones take a configured tunnel without load out and
    put it back, so that a port given up is bound again."""
    changes = ["add", "remove", None, "drop", None, "restore"]
    return [changes[i] if i < len(changes) else None for i in range(count)]


def quiet_ports(n):
    """n distinct free ports below the ephemeral range: the load generator's own connections
    take source ports from that range, and one of them could hold a port that a reload is
    about to bind. Held until all are chosen."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.Random(os.getpid() ^ int(time.time()))
    held, chosen = [], []
    try:
        for _ in range(50 * n):
            if len(chosen) == n:
                break
            port = rng.randrange(max(1024, low - 20000), low)
            if port in chosen:
                continue
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            held.append(s)
            chosen.append(port)
    finally:
        for s in held:
            s.close()
    if len(chosen) < n:
        raise RuntimeError("found only %d free ports of %d" % (len(chosen), n))
    return chosen


def reissue(cert, folder):
    """A second certificate for the server's key and name, from the same CA: a reload that
    serves it is told from one that does not by the certificate alone."""
    out = os.path.join(folder, "server-b.pem")
    base = cert["cert"][:-len("server.pem")]
    ext = os.path.join(folder, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", base + "server-csr.pem", "-CA", cert["ca"],
                    "-CAkey", base + "ca-key.pem", "-set_serial", str(random.getrandbits(63)),
                    "-out", out, "-days", "30", "-extfile", ext],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def served_cert(port, timeout=2):
    """The certificate a TLS handshake on the port is given, DER; None when it is refused or
    the handshake fails. No data is sent, so the backend's byte count stays the clients'."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                return tls.getpeercert(binary_form=True)
    except (OSError, ssl.SSLError):
        return None


def refuses(port):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        s.close()


def until(check, timeout=FOLLOW):
    """Seconds until check() held, polled; None when it did not within the timeout."""
    return until_each({"": check}, timeout)[""]


def until_each(checks, timeout, since=None):
    """Seconds from `since` (default: now) until each of checks {name: check} first held,
    polled together; None for one that did not within the timeout."""
    start = time.monotonic()
    since = start if since is None else since
    took = dict.fromkeys(checks)
    while True:
        for name, check in checks.items():
            if took[name] is None and check():
                took[name] = time.monotonic() - since
        if all(t is not None for t in took.values()) or time.monotonic() - start > timeout:
            return took
        time.sleep(0.005)


def identities(pids):
    """(pid, start time) of each process, so that a pid used again is not taken for the same
    process; processes gone meanwhile are left out."""
    out = set()
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                out.add((pid, int(f.read().rsplit(")", 1)[1].split()[19])))
        except (OSError, ValueError, IndexError):
            continue
    return out


def sched(pid):
    """(seconds on a CPU, seconds waiting for one) of the process's main thread, where the
    daemon reloads; None when the kernel does not tell."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            ran, waited = f.read().split()[:2]
        return int(ran) / 1e9, int(waited) / 1e9
    except (OSError, ValueError):
        return None


def workers_of(daemon):
    return identities(procstat.children_of(daemon))


class Notifications:
    """The datagram socket given to the daemon as NOTIFY_SOCKET, under an abstract name (a path
    in the run folder could pass the length a socket name may have)."""

    def __init__(self):
        self.name = "@qm-bench-reload-%d-%d" % (os.getpid(), random.getrandbits(32))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind("\0" + self.name[1:])

    def wait(self, state, timeout, daemon):
        """Waits for a message holding `state` while the daemon runs; returns (monotonic time of
        arrival, its fields)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no %s from the daemon within %g s" % (state, timeout))
            if daemon.poll() is not None:
                raise RuntimeError("the daemon ended with %s before %s" % (daemon.returncode,
                                                                         state))
            self.sock.settimeout(min(left, 0.5))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            now = time.monotonic()
            fields = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
            if state in data.decode().splitlines():
                return now, fields

    def close(self):
        self.sock.close()


class Setup:
    """The run folder, the configuration file and the certificate file a reload changes."""

    def __init__(self, ctx, plan, folder):
        self.case = tunnels.Case("S1", "1.3", "ecdsa")
        self.cert = ctx.certs["ecdsa"]
        self.folder = folder
        self.served = os.path.join(folder, "server.pem")
        self.variants = [self.cert["cert"], reissue(self.cert, folder)]
        self.serving = 0
        shutil.copyfile(self.variants[0], self.served)
        ports = quiet_ports(plan["tunnels"] + 2)  # and the spare tunnel's and the backend's
        self.original, self.spare, self.backend_port = ports[:-2], ports[-2], ports[-1]
        self.active = list(self.original)
        self.loaded = self.original[:plan["loaded"]]
        self.dropped = self.original[-1]
        self.path = os.path.join(folder, "quillmoor.json")
        custom = tunnels.Quillmoor("", "", self.case, ctx.certs, 0, 0, WORKERS, folder).custom()
        self.custom = custom

    def write_config(self, backend_port):
        with open(self.served) as f:
            cert_pem = f.read()
        with open(self.cert["key"]) as f:
            key_pem = f.read()
        # The texts ride along for the daemon-child mode, which reads no file at its start; a
        # reload reads the files again in either mode.
        pair = {"cert": self.served, "key": self.cert["key"], "cert_pem": cert_pem,
                "key_pem": key_pem}
        config = {"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": port, "certs": [pair],
                        "custom": self.custom},
             "connect": {"address": "127.0.0.1", "port": backend_port}}
            for port in self.active]}
        tmp = self.path + ".new"
        with open(tmp, "w") as f:
            json.dump(config, f, indent=1)
        os.replace(tmp, self.path)  # a reload reads either the old file or the new one

    def swap_cert(self):
        """The other certificate's text in the served file, replaced at once."""
        self.serving = 1 - self.serving
        tmp = self.served + ".new"
        shutil.copyfile(self.variants[self.serving], tmp)
        os.replace(tmp, self.served)
        return der(self.served)

    def change(self, what):
        """Applies one reload's change to the tunnel list; returns (port, should serve)."""
        if what == "add":
            self.active.append(self.spare)
            return self.spare, True
        if what == "remove":
            self.active.remove(self.spare)
            return self.spare, False
        if what == "drop":
            self.active.remove(self.dropped)
            return self.dropped, False
        if what == "restore":
            self.active.append(self.dropped)
            return self.dropped, True
        return None, None


def rates(timeline, windows):
    """Handshakes per second, the slowest connection and the worst 100 ms of each window
    (start, end) in monotonic seconds; only buckets wholly inside a window count."""
    step = timeline["step_ms"] / 1e3
    first = timeline["first"]
    out = []
    for start, end in windows:
        done, slowest, buckets = 0, 0.0, []
        for i, n in enumerate(timeline["done"]):
            b0 = (first + i) * step
            if b0 >= start and b0 + step <= end:
                done += n
                buckets.append(n)
                slowest = max(slowest, timeline["slowest_ms"][i])
        span = len(buckets) * step
        per = max(1, int(round(0.1 / step)))
        worst = min((sum(buckets[j:j + per]) / (per * step)
                     for j in range(0, len(buckets) - per + 1)), default=None)
        out.append(dict(rate=done / span if span else None, slowest_ms=slowest, worst_100ms=worst))
    return out


def end_load(proc, what, problems):
    """Ends a load generator by ending its input; its report, or None."""
    out, err = proc.communicate(timeout=60)
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        problems.append("%s gave no report: %s" % (what, err.strip()[-300:]))
        return None


def run_reload(ctx, profile, say):
    """The scenario once; returns the result record of the run (figures, details, problems)."""
    plan = PLANS[profile]
    folder = os.path.join(ctx.out, "runs", "R1_reload-quillmoor-%d-%d" % (WORKERS, ctx.counter()))
    os.makedirs(folder, exist_ok=True)
    problems, fig, detail = [], {}, dict(reloads=[])
    setup = Setup(ctx, plan, folder)
    bport = setup.backend_port
    backend = subprocess.Popen(
        pinned(ctx.backend_cpus, [ctx.bins["backend"], "--listen", "127.0.0.1:%d" % bport,
                                  "--threads", str(len(ctx.backend_cpus))]),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    notify = Notifications()
    daemon = load = held = log = None
    seen = kept = None
    try:
        read_line(backend.stdout, 30, "the backend")
        setup.write_config(bport)
        log = open(os.path.join(folder, "tunnel.log"), "w")
        mode = "daemon" if ctx.qm_mode == "daemon" else "foreground"
        env = dict(os.environ, NOTIFY_SOCKET=notify.name)
        started = time.monotonic()
        daemon = subprocess.Popen(
            pinned(ctx.tunnel_cpus[:WORKERS], [ctx.bins["quillmoor"], "--" + mode, "--mono",
                                               "--config", setup.path]),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=folder, env=env)
        ready, _ = notify.wait("READY=1", 60, daemon)
        fig["start_ms"] = (ready - started) * 1e3
        quiet = []
        for _ in range(plan.get("quiet", 0)):
            entry = reload_once(daemon, notify, setup, bport, None, log.name, set())
            problems += ["reload before the load: %s" % p for p in entry.pop("problems")]
            quiet.append(entry)
        detail["quiet_reloads"] = quiet
        if [r["reload_ms"] for r in quiet if r.get("reload_ms") is not None]:
            fig["quiet_reload_ms_median"] = statistics.median(
                r["reload_ms"] for r in quiet if r.get("reload_ms") is not None)
        first = workers_of(daemon.pid)
        serving = len(first)
        detail["workers"] = serving
        if served_cert(setup.loaded[0]) != der(setup.served):
            raise RuntimeError("the first tunnel does not serve the configured certificate "
                               "(see %s)" % log.name)
        tls = ["--tls"] + setup.case.tls_args() + ["--expect", setup.case.expected_label]
        # Connections that outlive every reload: opened first, on the first workers, which must
        # go on serving them while later sets of workers come and go.
        held = subprocess.Popen(
            pinned(ctx.loadgen_cpus, [ctx.bins["loadgen"], "--mode", "latency"] + tls +
                   ["--conns", str(HELD), "--pause-ms", "10", "--seconds", str(LOAD_LIMIT),
                    "--until-eof",
                    "--connect", "127.0.0.1:%d" % setup.loaded[0]]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        loadgen = [ctx.bins["loadgen"], "--mode", "handshake"] + tls + \
            ["--conns", str(plan["conns"]),
             "--procs", str(min(len(ctx.loadgen_cpus), plan["conns"])), "--seconds", str(LOAD_LIMIT), "--timeline-ms", str(plan["step_ms"]), "--until-eof"]
        for port in setup.loaded:
            loadgen += ["--connect", "127.0.0.1:%d" % port]
        load = subprocess.Popen(pinned(ctx.loadgen_cpus, loadgen), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(plan["before"])
        most = serving
        for i, what in enumerate(schedule(plan["reloads"])):
            entry = reload_once(daemon, notify, setup, bport, what, log.name, first)
            entry["index"] = i
            detail["reloads"].append(entry)
            problems += ["reload %d (%s): %s" % (i + 1, what or "certificate", p)
                         for p in entry.pop("problems")]
            most = max(most, entry.get("workers_after", 0))
            left = entry["sighup"] + plan["gap"] - time.monotonic()
            if left > 0:
                time.sleep(left)
        time.sleep(plan["after"])
        seen = end_load(load, "the load generator", problems)
        fig["first_workers_serving"] = len(first & workers_of(daemon.pid))
        kept = end_load(held, "the held connections' load generator", problems)
        # With the held connections closed, only the serving set may be left.
        ended = until(lambda: len(workers_of(daemon.pid)) == serving, WAIT)
        fig["workers_max"] = most
        fig["workers_left"] = len(workers_of(daemon.pid)) - serving
        if ended is None:
            problems.append("%d worker(s) beyond the %d serving ones are left after the load" % (
                fig["workers_left"], serving))
        if daemon.poll() is not None:
            problems.append("the daemon ended with %s" % daemon.returncode)
    except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
        problems.append(str(e))
    finally:
        for proc in (load, held):
            if proc is not None and proc.poll() is None:
                stop(proc)
        if daemon is not None:
            stop(daemon)
        backend.terminate()
        bout, _ = backend.communicate(timeout=10)
        notify.close()
        if log:
            log.close()
    if seen is not None:
        figures_of_load(seen, detail, fig, problems)
    if kept is not None:
        fig["held_exchanges"] = kept.get("exchanges", 0)
        fig["held_failed"] = kept.get("errors", 0) + kept.get("mismatches", 0)
        fig["held_p99_us"] = kept.get("p99_us", 0)
        if fig["held_failed"] or not kept.get("ok"):
            problems.append("held connections: %d failed, %d wrong bytes" % (
                kept.get("errors", 0), kept.get("mismatches", 0)))
    if seen is not None and kept is not None:
        sent = seen.get("sent", 0) + kept.get("sent", 0)
        try:
            got = json.loads(bout.strip().splitlines()[-1])["bytes"]
            if got != sent:
                problems.append("backend received %d bytes, clients sent %d" % (got, sent))
        except (ValueError, IndexError, KeyError):
            problems.append("backend gave no report")
    summarise(detail["reloads"], fig)
    fig.update(tunnels=plan["tunnels"], loaded_tunnels=plan["loaded"])
    with open(os.path.join(folder, "reload.json"), "w") as f:
        json.dump(dict(figures=fig, detail=detail, problems=problems, load=seen, held=kept), f,
                  indent=1)
    shown = ", ".join("%s=%.4g" % (k, v) for k, v in sorted(fig.items()))
    say("  %-7s %-16s %-9s %-6s %s", "reload", CASE, "quillmoor",
        "ok" if not problems else "FAILED", shown)
    for p in problems:
        say("      problem: %s", p)
    return dict(rep=0, kind="reload", case=CASE, tunnel="quillmoor", workers=WORKERS,
                ok=not problems, figures=fig, problems=problems, detail=detail)


def summarise(reloads, fig):
    """Medians and maxima over the reloads."""
    def values(key):
        return [r[key] for r in reloads if r.get(key) is not None]
    if values("reload_ms"):
        fig["reload_ms_median"] = statistics.median(values("reload_ms"))
        fig["reload_ms_max"] = max(values("reload_ms"))
    if values("daemon_ms"):
        fig["reload_daemon_ms_median"] = statistics.median(values("daemon_ms"))
    if values("cpu_ms"):
        fig["reload_cpu_ms_median"] = statistics.median(values("cpu_ms"))
        fig["reload_runq_ms_median"] = statistics.median(values("runq_ms"))
    if values("drained_ms"):
        fig["drained_ms_max"] = max(values("drained_ms"))
    if values("new_cert_ms"):
        fig["new_cert_ms_max"] = max(values("new_cert_ms"))
    fig["reloads_ok"] = sum(1 for r in reloads if r.get("ok"))
    fig["reloads"] = len(reloads)


def reload_once(daemon, notify, setup, backend_port, what, log_path, first):
    """One reload: the files changed, SIGHUP, its notifications, then what must follow. The
    first set of workers holds the long-lived connections and is not waited for."""
    entry, problems = dict(change=what), []
    want = setup.swap_cert()
    port, serves = setup.change(what)
    setup.write_config(backend_port)
    old = workers_of(daemon.pid) - first
    logged = os.path.getsize(log_path)
    before = sched(daemon.pid)
    sighup = time.monotonic()
    daemon.send_signal(signal.SIGHUP)  # the daemon is this driver's own child
    entry["sighup"] = sighup
    try:
        _, fields = notify.wait("RELOADING=1", WAIT, daemon)
        ready, _ = notify.wait("READY=1", WAIT, daemon)
    except RuntimeError as e:
        entry.update(ok=False, problems=[str(e)])
        return entry
    entry["reload_ms"] = (ready - sighup) * 1e3
    after = sched(daemon.pid)
    if before and after:  # where the wall time went: the daemon's work, or its wait for a CPU
        entry["cpu_ms"] = (after[0] - before[0]) * 1e3
        entry["runq_ms"] = (after[1] - before[1]) * 1e3
    try:
        entry["daemon_ms"] = (ready - int(fields["MONOTONIC_USEC"]) / 1e6) * 1e3
    except (KeyError, ValueError):
        problems.append("RELOADING=1 came without MONOTONIC_USEC")
    entry["workers_after"] = len(workers_of(daemon.pid))
    with open(log_path) as f:
        f.seek(logged)
        said = f.read()
    entry["ok"] = "SUCCESS: Configuration reloaded." in said
    if not entry["ok"]:
        problems.append("not reloaded: %s" % " | ".join(said.strip().splitlines()[-4:]))
    # The old workers take the drain signal on their own loop, so a connection or two may still
    # reach them after READY=1; the new certificate must be served soon all the same. All is
    # timed from READY=1, the checks polled together.
    checks = {"cert": lambda: served_cert(setup.loaded[0]) == want,
              "drained": lambda: not (old & workers_of(daemon.pid))}
    if port is not None:
        checks["port"] = (lambda: served_cert(port) == want) if serves else \
            (lambda: refuses(port))
    took = until_each(checks, FOLLOW if entry["ok"] else 1, since=ready)
    for name, key in (("cert", "new_cert_ms"), ("drained", "drained_ms"), ("port", "port_ms")):
        if name in took:
            entry[key] = None if took[name] is None else took[name] * 1e3
    if took["drained"] is None:
        problems.append("the old workers still run %d s after the reload" % FOLLOW)
    if entry["ok"] and took["cert"] is None:
        problems.append("the new certificate is not served within %d s" % FOLLOW)
    if entry["ok"] and took.get("port", 0) is None:
        problems.append("port %d %s within %d s" % (
            port, "does not serve" if serves else "still accepts", FOLLOW))
    entry["problems"] = problems
    return entry


def figures_of_load(seen, detail, fig, problems):
    """What the load generator saw, overall and in the windows before, during and after."""
    for key in ("attempted", "handshakes", "refused", "failed_handshake", "failed_exchange",
                "mismatches", "wrong_tls"):
        fig[key] = seen.get(key, 0)
    fig["lost"] = fig["refused"] + fig["failed_handshake"] + fig["failed_exchange"]
    if fig["lost"] or fig["mismatches"] or fig["wrong_tls"]:
        problems.append("connections lost: %d refused, %d failed in the handshake, %d after it; "
                        "%d wrong bytes, %d wrong TLS" % (
                            fig["refused"], fig["failed_handshake"], fig["failed_exchange"],
                            fig["mismatches"], fig["wrong_tls"]))
    reloads = detail["reloads"]
    timeline = seen.get("timeline")
    if not timeline or not reloads:
        return
    warm = seen["start"] + WARM_UP
    first = reloads[0]["sighup"]
    # The last reload has ended once its old workers have (drained_ms counts from READY=1).
    last = max(r["sighup"] + ((r.get("reload_ms") or 0) + (r.get("drained_ms") or 0)) / 1e3
               for r in reloads)
    before, during, after = rates(timeline, [(warm, first), (first, last), (last, seen["end"])])
    for name, w in (("before", before), ("during", during), ("after", after)):
        if w["rate"] is not None:
            fig["hs_rate_" + name] = w["rate"]
            fig["slowest_ms_" + name] = w["slowest_ms"]
        if w["worst_100ms"] is not None:
            fig["worst_100ms_rate_" + name] = w["worst_100ms"]
    detail["timeline"] = timeline
