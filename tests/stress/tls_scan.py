"""Scans a default TLS listener of the daemon (no custom settings) with testssl.sh, once with a
P-256 and once with an RSA certificate, and checks the result: no protocol below TLS 1.2; no
NULL, anonymous, export, RC4, DES or 3DES suites; forward secrecy on every suite offered.
Prints the findings as a Markdown table (also into --markdown FILE). With --custom and
--expect-fail it scans a deliberately weak listener and passes only if the check objects."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from stresslib import Certs, Daemon, EchoBackend, free_port, raise_fd_limit, tls_tunnel

REQUIRED = {
    "SSLv2": "not offered", "SSLv3": "not offered", "TLS1": "not offered", "TLS1_1": "not offered",
    "cipherlist_NULL": "not offered", "cipherlist_aNULL": "not offered", "cipherlist_EXPORT": "not offered",
    "cipherlist_LOW": "not offered", "cipherlist_3DES_IDEA": "not offered",
}
FORWARD_SECRET = ("ECDH", "DH")  # key exchange column of testssl's cipher lines
BANNED = ("RC4", "DES", "NULL", "EXP", "ADH", "AECDH", "anon")


def scan(port, workdir, label):
    out = os.path.join(workdir, label + ".json")
    cmd = ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--protocols", "--std", "--fs",
           "--cipher-per-proto", "--jsonfile", out, "127.0.0.1:%d" % port]
    subprocess.run(cmd, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    with open(out) as f:
        return {e["id"]: e["finding"] for e in json.load(f)}


def check(findings):
    problems = []
    for key, want in REQUIRED.items():
        if not findings.get(key, "").startswith(want):
            problems.append("%s: %s" % (key, findings.get(key, "missing")))
    if not findings.get("TLS1_2", "").startswith("offered"):
        problems.append("TLS 1.2 not offered")
    suites = [v for k, v in findings.items() if k.startswith("cipher-")]
    if not suites:
        problems.append("no cipher suites found")
    for line in suites:
        fields = line.split()
        name, kx = fields[3], fields[4]
        if kx not in FORWARD_SECRET:
            problems.append("no forward secrecy: " + name)
        if any(b in name for b in BANNED):
            problems.append("weak suite: " + name)
    return suites, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--markdown")
    parser.add_argument("--custom", default="", help="scan a listener with this custom settings string instead")
    parser.add_argument("--expect-fail", action="store_true", help="succeed only when the check finds a fault "
                        "(proves the check on a weak --custom listener)")
    args = parser.parse_args()
    raise_fd_limit()
    rows, failures = [], []
    with tempfile.TemporaryDirectory(prefix="qm-scan-") as d:
        echo = EchoBackend(d)
        try:
            for label, rsa in (("P-256 certificate", False), ("RSA 2048 certificate", True)):
                sub = os.path.join(d, "rsa" if rsa else "ec")
                os.makedirs(sub)
                certs = Certs(sub, rsa=rsa)
                port = free_port()
                tunnel = tls_tunnel(port, echo.port, certs)
                tunnel["listen"]["custom"] = args.custom
                daemon = Daemon(sub, [tunnel])
                try:
                    findings = scan(port, sub, "rsa" if rsa else "ec")
                finally:
                    daemon.close()
                suites, problems = check(findings)
                failures += ["%s: %s" % (label, p) for p in problems]
                protocols = ", ".join(p for p in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")
                                      if findings.get(p, "").startswith("offered"))
                names = ", ".join(line.split()[3] for line in suites)
                rows.append((label, protocols.replace("TLS1_", "TLS 1.").replace("TLS1", "TLS 1.0"), names,
                             findings.get("PFS_ECDHE_curves", ""), "pass" if not problems else "FAIL"))
        finally:
            echo.close()
    table = ["| Listener | Protocols offered | Suites offered | Key exchange groups | Verdict |",
             "|---|---|---|---|---|"] + ["| " + " | ".join(r) + " |" for r in rows]
    text = "\n".join(table) + "\n"
    print(text)
    for f in failures:
        print("FAIL " + f)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.expect_fail:
        return 0 if failures else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
