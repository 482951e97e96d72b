"""Medians, ratios to the best peer, target verdicts, the Markdown table, results.json and the
gnuplot chart of one benchmark run, the reloads under load (R1), the system-call counts and
the PROXY path against the same tunnel without it."""
import json
import math
import os
import shutil
import statistics
import subprocess

TUNNELS = ["quillmoor", "stunnel", "haproxy", "nginx", "bare"]
PEERS = ["stunnel", "haproxy", "nginx"]


def target_for(metric, case):
    """(kind, bound) of the target that applies, or None. kind "ratio_max", "ratio_min" or
    "abs_max" (an absolute bound in the metric's unit)."""
    s = case.split()[0]
    tls = case != "S3"
    if metric == "hs_cpu_us" and s in ("S1", "S2", "S4"):
        return ("ratio_max", 0.8)
    if metric == "rs_cpu_us" and s == "S5":
        return ("ratio_max", 0.9)
    if metric in ("up_cpu_s_gb", "down_cpu_s_gb") and s in ("S1", "S2"):
        return ("ratio_max", 0.85)
    if metric == "bulk_cpu_s_gb":
        return ("ratio_max", 0.5) if s == "S3" else ("ratio_max", 0.85) if s in ("S1", "S2") \
            else None
    if metric in ("hs_rate", "bulk_mb_s"):
        return ("ratio_min", 1.1)
    if metric == "lat_p99_us":
        return ("ratio_max", 1.0)
    if (metric.startswith("idle_rss_kib") or metric == "idle_rss_marginal_kib") and \
            s in ("S1", "S3"):
        return ("abs_max", 10.0 if tls else 3.0)
    return None


# metric, title, lower is better, format
METRICS = [
    ("hs_cpu_us", "Tunnel CPU per full handshake (µs)", True, "%.0f"),
    ("hs_rate", "Full handshakes per second", False, "%.0f"),
    ("bulk_cpu_s_gb", "Tunnel CPU per GB relayed (CPU-s/GB)", True, "%.2f"),
    ("bulk_mb_s", "Bulk throughput, 8 streams, both directions (MB/s)", False, "%.0f"),
    ("lat_p50_us", "Latency p50, 64-byte request and answer, 16 connections (µs)", True, "%.0f"),
    ("lat_p99_us", "Latency p99 (µs)", True, "%.0f"),
    ("lat_p999_us", "Latency p99.9 (µs)", True, "%.0f"),
    ("lat_cpu_us", "Tunnel CPU per request in the latency test (µs)", True, "%.1f"),
    ("up_cpu_s_gb", "Tunnel CPU per GB, one way: client to backend only (CPU-s/GB)", True,
     "%.2f"),
    ("down_cpu_s_gb", "Tunnel CPU per GB, one way: backend to client only (CPU-s/GB)", True,
     "%.2f"),
    ("up_mb_s", "Throughput client to backend only, 8 streams (MB/s)", False, "%.0f"),
    ("down_mb_s", "Throughput backend to client only, 8 streams (MB/s)", False, "%.0f"),
    ("rs_cpu_us", "Tunnel CPU per resumed handshake, S5 (µs)", True, "%.0f"),
    ("rs_rate", "Resumed handshakes per second, S5", False, "%.0f"),
    ("rs_share", "Share of the handshakes resumed, S5 (each client's first is full)", False,
     "%.3f"),
    # idle_rss_kib_N and idle_pss_kib_N rows are added for the connection counts measured
]


def idle_metrics(summary):
    counts = sorted({int(k.rsplit("_", 1)[1]) for ts in summary.values() for m in ts.values()
                     for k in m if k.startswith("idle_") and k[-1].isdigit()})
    return [("idle_%s_kib_%d" % (kind.lower(), n),
             "%s per idle connection at %s connections (KiB)" % (kind, format(n, ",")), True,
             "%.1f") for kind in ("RSS", "PSS") for n in counts] + \
        [("idle_rss_marginal_kib", "RSS each connection added between the two steps (KiB)", True,
          "%.1f")]
LIMITED = {"hs_rate": "hs_util", "bulk_mb_s": "bulk_util", "rs_rate": "rs_util",
           "up_mb_s": "up_util", "down_mb_s": "down_util"}


def medians(results, kind):
    """{case: {tunnel: {metric: median}}} over the repetitions of one kind of run."""
    acc = {}
    for r in results:
        if r["kind"] != kind or not r["ok"]:
            continue
        per = acc.setdefault(r["case"], {}).setdefault(r["tunnel"], {})
        for k, v in r["figures"].items():
            per.setdefault(k, []).append(v)
    return {c: {t: {k: statistics.median(v) for k, v in m.items()} for t, m in ts.items()}
            for c, ts in acc.items()}


def verdict(metric, case, values, lower, utils):
    """(best peer, its value, ratio, target text, verdict) of one row."""
    peers = {t: values[t] for t in PEERS if t in values}
    qm = values.get("quillmoor")
    best = None
    if peers:
        best = (min if lower else max)(peers, key=peers.get)
    ratio = qm / peers[best] if qm is not None and best and peers[best] else None
    tgt = target_for(metric, case)
    if not tgt or qm is None:
        return best, ratio, "", ""
    kind, bound = tgt
    if kind == "abs_max":
        return best, ratio, "≤ %g KiB" % bound, "met" if qm <= bound else "MISSED"
    text = ("≤ %g" if kind == "ratio_max" else "≥ %g") % bound
    if ratio is None:
        return best, ratio, text, "no peer"
    util_key = LIMITED.get(metric)
    if util_key and utils.get(util_key.replace("_util", "_lg_util"), 0) >= 0.85:
        return best, ratio, text, "n/a: load generator bound"
    if util_key and utils.get(util_key, 1) < 0.85:
        return best, ratio, text, "n/a: tunnel not CPU-bound (%.0f%%)" % (100 * utils[util_key])
    ok = ratio <= bound if kind == "ratio_max" else ratio >= bound
    return best, ratio, text, "met" if ok else "MISSED"


def tables(summary, scaling, meta):
    lines, verdicts = [], []
    present = meta["tunnels"]
    head = "| case | " + " | ".join(present).replace("bare", "bare OpenSSL (floor)") + \
        " | best peer | ratio | target | verdict |"
    sep = "|" + "---|" * (len(present) + 5)
    for metric, title, lower, fmt in METRICS + idle_metrics(summary):
        rows = [(c, ts) for c, ts in summary.items()
                if any(metric in m for m in ts.values())]
        if not rows:
            continue
        lines += ["", "### " + title, "", head, sep]
        for case, ts in rows:
            values = {t: m[metric] for t, m in ts.items() if metric in m}
            best, ratio, tgt, v = verdict(metric, case, values, lower, ts.get("quillmoor", {}))
            cells = [fmt % values[t] if t in values else "–" for t in present]
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                case, " | ".join(cells), best or "–", "%.2f" % ratio if ratio else "–", tgt, v))
            if v:
                verdicts.append(dict(metric=metric, case=case, quillmoor=values.get("quillmoor"),
                                     best_peer=best, ratio=ratio, target=tgt, verdict=v))
    if scaling:
        # Hardware counters where perf could read them: instructions that stay flat while
        # cycles grow mean the same work done slower, not extra work.
        counted = ("mcycles", "minstr") if any("scale_minstr_1" in m for m in scaling.values()) else ()
        counted_head = " Mcycles / handshake 1/2/4 | Minstr / handshake 1/2/4 |" if counted else ""
        lines += ["", "### Scaling: full handshakes per second by worker count, S1 TLS1.3 ECDSA", "",
                  "Efficiency is the rate over workers times the rate with one worker; by CPU it is "
                  "the CPU per handshake with one worker over that with more, which is what the "
                  "rate would show if the tunnel could be kept saturated on this machine.", "",
                  "| tunnel | rate 1 | rate 2 | rate 4 | busy 1/2/4 | efficiency 2 / 4 | "
                  "CPU µs 1/2/4 | by CPU 2 / 4 | verdict |" + counted_head,
                  "|---|---|---|---|---|---|---|---|---|" + "---|" * len(counted)]
        for t in [t for t in present if t != "bare"]:
            m = scaling.get(t)
            if not m:
                continue
            ws = [w for w in (1, 2, 4) if m.get("scale_rate_%d" % w)]
            r = {w: m["scale_rate_%d" % w] for w in ws}
            c = {w: m["scale_cpu_us_%d" % w] for w in ws}
            u = {w: m.get("scale_util_%d" % w, 0) for w in ws}
            eff = {w: r[w] / (w * r[1]) for w in ws if w > 1 and 1 in r}
            ceff = {w: c[1] / c[w] for w in ws if w > 1 and 1 in c}
            v = ""
            if t == "quillmoor" and eff:
                saturated = all(u[w] >= 0.85 for w in ws)
                judged = eff if saturated else ceff
                v = "met" if all(e >= 0.8 for e in judged.values()) else "MISSED"
                if not saturated:
                    v += " (by CPU: not saturated)"
                verdicts.append(dict(metric="scaling", case="S1 TLS1.3 ECDSA", quillmoor=judged,
                                     target="≥ 0.8 of linear", verdict=v))
            cell = lambda d, f, keys: " / ".join(f % d[k] if k in d else "–" for k in keys)  # noqa
            row = "| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                t, *["%.0f" % r[w] if w in r else "–" for w in (1, 2, 4)],
                cell(u, "%.2f", (1, 2, 4)), cell(eff, "%.2f", (2, 4)), cell(c, "%.0f", (1, 2, 4)),
                cell(ceff, "%.2f", (2, 4)), v)
            for key in counted:
                row += " %s |" % cell({w: m["scale_%s_%d" % (key, w)] for w in ws
                                       if "scale_%s_%d" % (key, w) in m}, "%.2f", (1, 2, 4))
            lines.append(row)
    return lines, verdicts


RELOAD_TARGET_MS = 1000  # a reload of 100 tunnels under load, SIGHUP to READY=1, at most


def reload_tables(results):
    """The reload runs' figures and the verdicts of their two targets: every reload under a
    second, and no connection lost."""
    lines, verdicts = [], []
    for r in [r for r in results if r["kind"] == "reload"]:
        f = r["figures"]
        g = lambda k, fmt="%.0f": fmt % f[k] if k in f else "–"  # noqa: E731
        slow = f.get("reload_ms_max")
        lost = f.get("lost")
        held = f.get("held_failed")
        v_time = "" if slow is None else "met" if slow < RELOAD_TARGET_MS and \
            f.get("reloads_ok") == f.get("reloads") else "MISSED"
        v_lost = "" if lost is None else "met" if lost == 0 and not held else "MISSED"
        lines += ["", "### Reloads under load (%s): %s TLS tunnels, the handshake load on %s of "
                  "them" % (r["case"], g("tunnels"), g("loaded_tunnels")), "",
                  "| figure | value | target | verdict |", "|---|---|---|---|",
                  "| reloads that succeeded | %s of %s | all | %s |" % (
                      g("reloads_ok"), g("reloads"),
                      "met" if f.get("reloads_ok") == f.get("reloads") else "MISSED"),
                  "| reload, SIGHUP to READY=1, median / max (ms) | %s / %s | < %d | %s |" % (
                      g("reload_ms_median"), g("reload_ms_max"), RELOAD_TARGET_MS, v_time),
                  "| of it, the daemon on a CPU / waiting for one, median (ms) | %s / %s | | |" % (
                      g("reload_cpu_ms_median"), g("reload_runq_ms_median")),
                  "| the same reload before the load started, median (ms) | %s | | |" % (
                      g("quiet_reload_ms_median")),
                  "| connections begun / lost (refused, failed in the handshake, after it) | "
                  "%s / %s (%s, %s, %s) | 0 lost | %s |" % (
                      g("attempted"), g("lost"), g("refused"), g("failed_handshake"),
                      g("failed_exchange"), v_lost),
                  "| long-lived connections across every reload: exchanges / failed | %s / %s "
                  "| 0 failed | |" % (g("held_exchanges"), g("held_failed")),
                  "| handshakes per second before / during / after the reloads | %s / %s / %s "
                  "| | |" % (g("hs_rate_before"), g("hs_rate_during"), g("hs_rate_after")),
                  "| worst 100 ms before / during, as handshakes per second | %s / %s | | |" % (
                      g("worst_100ms_rate_before"), g("worst_100ms_rate_during")),
                  "| slowest connection before / during (ms, connect to answer) | %s / %s | | |"
                  % (g("slowest_ms_before", "%.1f"), g("slowest_ms_during", "%.1f")),
                  "| after READY=1: new certificate served / old workers ended, max (ms) | "
                  "%s / %s | | |" % (g("new_cert_ms_max", "%.1f"), g("drained_ms_max", "%.1f")),
                  "| workers at most / left beyond the serving ones at the end | %s / %s | 0 "
                  "left | %s |" % (g("workers_max"), g("workers_left"),
                                   "met" if f.get("workers_left") == 0 else "MISSED"),
                  "| start, to READY=1 (ms) | %s | | |" % g("start_ms")]
        for p in r["problems"]:
            lines.append("- problem: " + p)
        if v_time:
            verdicts.append(dict(metric="reload_ms_max", case=r["case"], quillmoor=slow,
                                 target="< %d ms" % RELOAD_TARGET_MS, verdict=v_time))
        if v_lost:
            verdicts.append(dict(metric="lost", case=r["case"], quillmoor=lost, target="0",
                                 verdict=v_lost))
    return lines, verdicts


SYSCALL_UNITS = (("conn", "per connection"), ("rt", "per round trip"))
SYSCALL_REFERENCE = "nginx"  # the target: no more calls than it makes


def syscall_medians(results):
    """{case: {tunnel: {metric: median}}} of the system-call runs, a call missing from one
    repetition counted as none there."""
    acc = {}
    for r in results:
        if r["kind"] == "syscalls" and r["ok"]:
            acc.setdefault(r["case"], {}).setdefault(r["tunnel"], []).append(r["figures"])
    out = {}
    for case, ts in acc.items():
        for t, runs in ts.items():
            keys = {k for f in runs for k in f}
            out.setdefault(case, {})[t] = {k: statistics.median([f.get(k, 0) for f in runs])
                                           for k in keys}
    return out


def syscall_tables(results, meta):
    """Per case a table of calls by name, per short connection and per round trip, for each
    tunnel counted; the target (S3: no more calls than nginx in all) is judged on the totals."""
    lines, verdicts = [], []
    for case, ts in syscall_medians(results).items():
        tunnels = [t for t in meta["tunnels"] if t in ts]
        names = {k.split("_", 2)[2] for m in ts.values() for k in m} - {"all"}
        # Calls that some tunnel makes at least once per hundred units.
        names = [n for n in names if any(ts[t].get("sc_%s_%s" % (u, n), 0) >= 0.01
                                         for t in tunnels for u, _ in SYSCALL_UNITS)]
        names.sort(key=lambda n: (-max(ts[t].get("sc_conn_" + n, 0) for t in tunnels), n))
        cols = [(u, t) for u, _ in SYSCALL_UNITS for t in tunnels]
        lines += ["", "### System calls of the tunnel's processes, %s" % case, "",
                  "| call | " + " | ".join("%s %s" % (t, dict(SYSCALL_UNITS)[u])
                                         for u, t in cols) + " |",
                  "|---|" + "---|" * len(cols)]
        for n in names + ["all"]:
            cells = ["%.2f" % ts[t]["sc_%s_%s" % (u, n)] if "sc_%s_%s" % (u, n) in ts[t]
                     else "0" for u, t in cols]
            lines.append("| %s | %s |" % ("**all**" if n == "all" else n, " | ".join(cells)))
        ref = ts.get(SYSCALL_REFERENCE, {})
        qm = ts.get("quillmoor", {})
        if case == "S3" and ref and qm:
            for u, what in SYSCALL_UNITS:
                key = "sc_%s_all" % u
                if key in ref and key in qm and ref[key]:
                    ratio = qm[key] / ref[key]
                    verdicts.append(dict(metric="syscalls_" + u, case=case, quillmoor=qm[key],
                                         best_peer=SYSCALL_REFERENCE, ratio=ratio,
                                         target="≤ %s's %s" % (SYSCALL_REFERENCE, what),
                                         verdict="met" if ratio <= 1 else "MISSED"))
                    lines.append("- %s: Quillmoor %.1f, %s %.1f, ratio %.2f, target ≤ 1: %s" % (
                        what, qm[key], SYSCALL_REFERENCE, ref[key], ratio,
                        verdicts[-1]["verdict"]))
    return lines, verdicts


PROXY_TARGET = 1.05  # CPU per connection with the PROXY keys over the same without


def proxy_summary(results):
    """{case: {"plain"|"proxy": {metric: median}, "pairs": [ratio of each repetition]}} of the
    PROXY-path runs; a pair is the two runs of one repetition, both checked."""
    acc, pairs = {}, {}
    for r in results:
        if r["kind"] != "proxy" or not r["ok"]:
            continue
        side = "proxy" if r.get("proxy") else "plain"
        for k, v in r["figures"].items():
            acc.setdefault(r["case"], {}).setdefault(side, {}).setdefault(k, []).append(v)
        pairs.setdefault((r["case"], r["rep"]), {})[side] = r["figures"].get("pp_cpu_us")
    out = {}
    for case, sides in acc.items():
        out[case] = {side: {k: statistics.median(v) for k, v in m.items()}
                     for side, m in sides.items()}
        out[case]["pairs"] = [p["proxy"] / p["plain"] for (c, _), p in sorted(pairs.items())
                              if c == case and p.get("proxy") and p.get("plain")]
    return out


def proxy_tables(results):
    """Per case: the tunnel's CPU per connection, connections per second, the data segments
    and set-up time of one connection at a time, with and without the PROXY keys; the target
    is judged on the ratio of the medians of the CPU per connection."""
    lines, verdicts = [], []
    rows = (("pp_cpu_us", "tunnel CPU per connection (µs)", "%.0f"),
            ("pp_rate", "connections per second", "%.0f"),
            ("pp_util", "tunnel busy (share of its CPUs)", "%.2f"),
            ("pp_lg_util", "load generator busy", "%.2f"),
            ("pp_segs_out", "client's data segments out per connection, one at a time", "%.2f"),
            ("pp_segs_in", "client's data segments in per connection, one at a time", "%.2f"),
            ("pp_setup_us", "connect to end of handshake, one at a time (µs)", "%.0f"))
    for case, s in proxy_summary(results).items():
        plain, proxy = s.get("plain", {}), s.get("proxy", {})
        lines += ["", "### PROXY path, %s: Quillmoor with and without the PROXY keys" % case, "",
                  "| figure | without | with PROXY v2 both sides | ratio |", "|---|---|---|---|"]
        for key, title, fmt in rows:
            if key in plain or key in proxy:
                a, b = plain.get(key), proxy.get(key)
                lines.append("| %s | %s | %s | %s |" % (
                    title, fmt % a if a is not None else "–", fmt % b if b is not None else "–",
                    "%.3f" % (b / a) if a and b is not None else "–"))
        if s["pairs"]:
            lines.append("- CPU per connection, ratio of each repetition's pair: %s" % ", ".join(
                "%.3f" % p for p in s["pairs"]))
        a, b = plain.get("pp_cpu_us"), proxy.get("pp_cpu_us")
        if a and b:
            ratio = b / a
            v = "met" if ratio <= PROXY_TARGET else "MISSED"
            verdicts.append(dict(metric="proxy_cpu", case=case, quillmoor=b, best_peer="itself "
                                 "without the PROXY keys", ratio=ratio,
                                 target="≤ %.2fx" % PROXY_TARGET, verdict=v))
            lines.append("- target: PROXY path connection set-up ≤ %.2fx the same without: "
                         "%.3f, %s" % (PROXY_TARGET, ratio, v))
    return lines, verdicts


def chart(out, summary, meta):
    """A 2x2 chart of the figures a reader compares first; skipped without gnuplot."""
    if not shutil.which("gnuplot"):
        return None
    present = [t for t in meta["tunnels"] if t != "bare"]
    panels = [("hs_cpu_us", "CPU per full handshake (µs, lower is better)"),
              ("bulk_cpu_s_gb", "CPU per GB relayed (CPU-s, lower is better)"),
              ("lat_p99_us", "Latency p99 (µs, lower is better)"),
              ("idle_rss_kib_%d" % max(meta["idle_steps"] or [0]),
               "RSS per idle connection at %s (KiB)" % format(max(meta["idle_steps"] or [0]), ","))]
    script = ["set terminal pngcairo size 1400,900 font 'sans,9'",
              "set output '%s'" % os.path.join(out, "chart.png"),
              "set style data histograms", "set style histogram clustered gap 1",
              "set style fill solid 0.85 border -1", "set boxwidth 0.9",
              "set xtics rotate by -35 scale 0", "set grid ytics",
              "set key top left opaque box",
              "set yrange [0:*]", "set datafile missing 'NaN'",
              "set multiplot layout 2,2 title 'Quillmoor and peers, %s, tunnel on %d CPUs'" % (
                  meta["date"], min(2, len(meta["tunnel_cpus"])))]
    for i, (metric, title) in enumerate(panels):
        data = os.path.join(out, "chart-%d.dat" % i)
        rows = [(c, ts) for c, ts in summary.items() if any(metric in m for m in ts.values())]
        with open(data, "w") as f:
            for case, ts in rows:
                vals = [ts.get(t, {}).get(metric, math.nan) for t in present]
                f.write('"%s" %s\n' % (case, " ".join("%g" % v for v in vals)))
        script.append("set title '%s'" % title)
        if not rows:  # an empty panel keeps the layout
            script += ["unset key", "set yrange [0:1]", "plot 2 notitle", "set yrange [0:*]",
                       "set key top left opaque box"]
            continue
        plots = ["'%s' using %d:xtic(1) title '%s'" % (data, j + 2, t)
                 for j, t in enumerate(present)]
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    path = os.path.join(out, "chart.gp")
    with open(path, "w") as f:
        f.write("\n".join(script) + "\n")
    r = subprocess.run(["gnuplot", path], capture_output=True, text=True)
    return os.path.join(out, "chart.png") if r.returncode == 0 else None


def write(out, meta, results, problems):
    summary = medians(results, "timed")
    for case, ts in medians(results, "idle").items():
        for t, m in ts.items():
            summary.setdefault(case, {}).setdefault(t, {}).update(m)
    # Scaling figures are keyed by worker count, so one tunnel's runs merge into one record.
    scaling = {t: _scale_medians(results, t)
               for t in {r["tunnel"] for r in results if r["kind"] == "scaling"}}
    lines, verdicts = tables(summary, scaling, meta)
    more, reload_verdicts = reload_tables(results)
    lines += more
    verdicts += reload_verdicts
    more, syscall_verdicts = syscall_tables(results, meta)
    lines += more
    verdicts += syscall_verdicts
    more, proxy_verdicts = proxy_tables(results)
    lines += more
    verdicts += proxy_verdicts
    head = ["# Benchmark results %s" % meta["date"], "",
            "Profile %s, %d repetition(s) of %.2g s, medians. Tunnel CPUs %s (2 workers), "
            "load generator CPUs %s, backend CPUs %s.%s" % (
                meta["profile"], meta["reps"], meta["seconds"], meta["tunnel_cpus"][:2],
                meta["loadgen_cpus"], meta["backend_cpus"],
                " CPUs are shared." if meta["shared_cpus"] else ""),
            "Ratios are Quillmoor's figure over the best peer's in this run. \"bare OpenSSL\" is "
            "no tunnel: the benchmark's own epoll TLS echo server answering the clients itself, "
            "with no backend leg, on the tunnel's CPUs; it is the floor that any tunnel on this "
            "OpenSSL must stay above.", ""]
    head += ["- %s: %s" % (k, v) for k, v in meta["versions"].items() if v]
    if "loadavg_start" in meta:
        head.append("- machine load average (1, 5, 15 min): %s at the start, %s at the end" % (
            " / ".join("%g" % x for x in meta["loadavg_start"]),
            " / ".join("%g" % x for x in meta.get("loadavg_end", []))))
    head += ["- note: " + n for n in meta["notes"]]
    head += ["- problem: " + p for p in problems]
    png = chart(out, summary, meta)
    if not png:
        head.append("- note: no chart (gnuplot is missing or failed)")
    text = "\n".join(head + lines) + "\n"
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(dict(meta=meta, summary=summary, scaling=scaling,
                       syscalls=syscall_medians(results), proxy=proxy_summary(results),
                       verdicts=verdicts,
                       problems=problems, runs=results, chart=png), f, indent=1)
    print(text, flush=True)


def _scale_medians(results, tunnel):
    acc = {}
    for r in results:
        if r["kind"] == "scaling" and r["ok"] and r["tunnel"] == tunnel:
            for k, v in r["figures"].items():
                acc.setdefault(k, []).append(v)
    return {k: statistics.median(v) for k, v in acc.items()}
