"""Configurations and command lines of the tunnels under test: Quillmoor and its three peers,
each given the same certificate, protocol version, cipher, curve, worker count and CPUs."""
import json
import os
import resource
import shutil

# What each scenario asks of the tunnel: TLS on the listening side, TLS towards the backend,
# client certificates required, session tickets on (S5: S1 with clients that resume).
SCENARIOS = {
    "S1": dict(listen_tls=True, connect_tls=False, client_auth=False, resume=False),
    "S2": dict(listen_tls=False, connect_tls=True, client_auth=False, resume=False),
    "S3": dict(listen_tls=False, connect_tls=False, client_auth=False, resume=False),
    "S4": dict(listen_tls=True, connect_tls=False, client_auth=True, resume=False),
    "S5": dict(listen_tls=True, connect_tls=False, client_auth=False, resume=True),
}

# Packages that bring each peer; installed on demand.
PACKAGES = {
    "stunnel": ["stunnel4"],
    "haproxy": ["haproxy"],
    "nginx": ["nginx-light", "libnginx-mod-stream"],
}
BINARIES = {"stunnel": "stunnel4", "haproxy": "haproxy", "nginx": "nginx"}
NGINX_STREAM_MODULES = ["/usr/lib/nginx/modules/ngx_stream_module.so",
                        "/usr/share/nginx/modules/ngx_stream_module.so"]

SUITE13 = "TLS_AES_128_GCM_SHA256"
CIPHER12 = {"ecdsa": "ECDHE-ECDSA-AES128-GCM-SHA256", "rsa": "ECDHE-RSA-AES128-GCM-SHA256"}
QM_CIPHER12 = {"ecdsa": "ecdhe_ecdsa-aes_128_gcm_sha256", "rsa": "ecdhe_rsa-aes_128_gcm_sha256"}
# X25519 does the key exchange; P-256 must be offered too, because under TLS 1.2 the client's
# groups also limit the curve of an ECDSA certificate.
CURVE = "X25519:P-256"


class Case:
    """One scenario under one protocol version and certificate kind."""

    def __init__(self, scenario, version, alg):
        self.scenario, self.version, self.alg = scenario, version, alg
        self.__dict__.update(SCENARIOS[scenario])

    @property
    def tls(self):
        return self.listen_tls or self.connect_tls

    @property
    def name(self):
        return self.scenario if not self.tls else "%s TLS%s %s" % (
            self.scenario, self.version, self.alg.upper())

    @property
    def expected_label(self):
        """The negotiated protocol and cipher as OpenSSL names them."""
        if not self.tls:
            return "plain"
        if self.version == "1.3":
            return "TLSv1.3 %s X25519" % SUITE13
        return "TLSv1.2 %s X25519" % CIPHER12[self.alg]

    def tls_args(self):
        """Protocol arguments of the load generator and the backend."""
        return ["--version", self.version, "--suites", SUITE13,
                "--ciphers", CIPHER12[self.alg], "--groups", CURVE]


def fd_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def max_conns():
    """Relayed connections that fit the descriptor limit: two descriptors each."""
    return min(50000, (fd_limit() - 200) // 2)


def _read(path):
    with open(path) as f:
        return f.read()


class Tunnel:
    """Writes one tunnel's configuration into a run folder and says how to start it."""
    name = ""

    def __init__(self, case, certs, listen_port, backend_port, workers, folder):
        self.case, self.certs = case, certs
        self.listen_port, self.backend_port = listen_port, backend_port
        self.workers, self.folder = workers, folder

    def cert(self):
        return self.certs[self.case.alg]

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class Quillmoor(Tunnel):
    name = "quillmoor"

    def __init__(self, binary, mode, *args, listen_keys=None, top_keys=None, connect_keys=None):
        super().__init__(*args)
        self.binary, self.mode = binary, mode
        self.listen_keys = listen_keys or {}
        self.connect_keys = connect_keys or {}
        self.top_keys = top_keys or {}

    def custom(self, side="listen"):
        c = self.case
        v = "tls1.3" if c.version == "1.3" else "tls1.2"
        text = ("minversion: %s; maxversion: %s; ciphersuites: %s; "
                "curvepreferences: x25519, p256" % (v, v, QM_CIPHER12[c.alg]))
        # Tickets are on by default (one per handshake, no session cache): S5's listener keeps
        # them, every other side turns them off.
        return text if c.resume and side == "listen" else text + "; sessionticketsdisabled: true"

    def command(self):
        c, cert = self.case, self.cert()
        # The loaded texts ride along, so the file also serves the daemon-child mode, which
        # reads no certificate files; the launcher replaces them with the same texts.
        pair = {"cert": cert["cert"], "key": cert["key"], "cert_pem": _read(cert["cert"]),
                "key_pem": _read(cert["key"])}
        ca_items = [{"cert": cert["ca"], "cert_pem": _read(cert["ca"])}]
        listen = {"address": "127.0.0.1", "port": self.listen_port}
        if c.listen_tls:
            listen.update(certs=[pair], custom=self.custom())
            if c.client_auth:
                listen.update({"client-auth": "required", "ca": [cert["ca"]],
                               "ca_pem": ca_items})
        listen.update(self.listen_keys)
        connect = {"address": "127.0.0.1", "port": self.backend_port}
        if c.connect_tls:
            connect.update({"tls": True, "server-name": "localhost", "ca": [cert["ca"]],
                            "ca_pem": ca_items, "custom": self.custom("connect")})
        connect.update(self.connect_keys)
        config = {"tunnels": [{"listen": listen, "connect": connect}]}
        config.update(self.top_keys)
        path = self.write("quillmoor.json", json.dumps(config, indent=2))
        # The worker count is the size of the affinity mask that taskset gives.
        return [self.binary, "--" + self.mode, "--mono", "--config", path]


class Stunnel(Tunnel):
    name = "stunnel"

    def command(self):
        c, cert = self.case, self.cert()
        v = "TLSv1.3" if c.version == "1.3" else "TLSv1.2"
        lines = ["foreground = yes", "pid =", "debug = 0", "syslog = no", "",
                 "[bench]", "accept = 127.0.0.1:%d" % self.listen_port,
                 "connect = 127.0.0.1:%d" % self.backend_port,
                 "sslVersionMin = " + v, "sslVersionMax = " + v,
                 "ciphers = " + CIPHER12[c.alg], "ciphersuites = " + SUITE13,
                 "curves = " + CURVE]
        # S5: tickets on. stunnel keeps the sessions in its internal cache as well
        # (sessionCacheSize, where 0 means no limit: only sessionResume = no turns it off, and
        # resumption with it); the clients resume by ticket all the same.
        if not c.resume:
            lines.append("options = NO_TICKET")
        if c.listen_tls:
            lines += ["cert = " + cert["cert"], "key = " + cert["key"]]
            if c.client_auth:
                lines += ["verifyChain = yes", "requireCert = yes", "CAfile = " + cert["ca"]]
        else:
            lines += ["client = yes", "verifyChain = yes", "CAfile = " + cert["ca"],
                      "checkHost = localhost", "sni = localhost", "sessionResume = no"]
        path = self.write("stunnel.conf", "\n".join(lines) + "\n")
        return [shutil.which("stunnel4") or "stunnel4", path]


class Haproxy(Tunnel):
    name = "haproxy"

    def command(self):
        c, cert = self.case, self.cert()
        v = "TLSv1.3" if c.version == "1.3" else "TLSv1.2"
        proto = "ssl-min-ver %s ssl-max-ver %s ciphers %s ciphersuites %s" % (
            v, v, CIPHER12[c.alg], SUITE13)
        bind = "bind 127.0.0.1:%d" % self.listen_port
        if c.listen_tls:
            bind += " ssl crt %s %s curves %s" % (cert["combined"], proto, CURVE)
            if not c.resume:  # S5 keeps tickets; the session cache is off in every case
                bind += " no-tls-tickets"
            if c.client_auth:
                bind += " verify required ca-file " + cert["ca"]
        server = "server s 127.0.0.1:%d" % self.backend_port
        if c.connect_tls:
            server += (" ssl verify required ca-file %s verifyhost localhost sni str(localhost)"
                       " no-ssl-reuse %s" % (cert["ca"], proto))
        text = "\n".join([
            "global", "  nbthread %d" % self.workers, "  maxconn %d" % max_conns(),
            "  tune.ssl.cachesize 0", "",
            "defaults", "  mode tcp", "  timeout connect 10s", "  timeout client 300s",
            "  timeout server 300s", "",
            "frontend f", "  " + bind, "  default_backend b", "",
            "backend b", "  " + server, ""])
        path = self.write("haproxy.cfg", text)
        return [shutil.which("haproxy") or "haproxy", "-db", "-f", path]


class Nginx(Tunnel):
    name = "nginx"

    def command(self):
        c, cert = self.case, self.cert()
        v = "TLSv1.3" if c.version == "1.3" else "TLSv1.2"
        module = next((m for m in NGINX_STREAM_MODULES if os.path.exists(m)),
                      NGINX_STREAM_MODULES[0])
        server = ["listen 127.0.0.1:%d%s;" % (self.listen_port, " ssl" if c.listen_tls else ""),
                  "proxy_pass 127.0.0.1:%d;" % self.backend_port]
        if c.listen_tls:
            server += ["ssl_certificate %s;" % cert["cert"],
                       "ssl_certificate_key %s;" % cert["key"],
                       "ssl_protocols %s;" % v, "ssl_ciphers %s;" % CIPHER12[c.alg],
                       "ssl_conf_command Ciphersuites %s;" % SUITE13,
                       "ssl_ecdh_curve %s;" % CURVE,
                       "ssl_session_tickets %s;" % ("on" if c.resume else "off"),
                       "ssl_session_cache off;"]
            if c.client_auth:
                server += ["ssl_verify_client on;", "ssl_client_certificate %s;" % cert["ca"]]
        if c.connect_tls:
            server += ["proxy_ssl on;", "proxy_ssl_protocols %s;" % v,
                       "proxy_ssl_ciphers %s;" % CIPHER12[c.alg],
                       "proxy_ssl_conf_command Ciphersuites %s;" % SUITE13,
                       "proxy_ssl_conf_command Groups %s;" % CURVE,
                       "proxy_ssl_verify on;", "proxy_ssl_trusted_certificate %s;" % cert["ca"],
                       "proxy_ssl_name localhost;", "proxy_ssl_server_name on;",
                       "proxy_ssl_session_reuse off;"]
        text = "\n".join([
            "load_module %s;" % module, "daemon off;", "master_process on;",
            "worker_processes %d;" % self.workers, "worker_rlimit_nofile %d;" % fd_limit(),
            "pid %s/nginx.pid;" % self.folder, "error_log %s/nginx-error.log crit;" % self.folder,
            "events { worker_connections 40000; }",
            "stream {", "  server {"] + ["    " + s for s in server] + ["  }", "}", ""])
        path = self.write("nginx.conf", text)
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.folder, "-e",
                os.path.join(self.folder, "nginx-error.log"), "-c", path]


PEERS = {"stunnel": Stunnel, "haproxy": Haproxy, "nginx": Nginx}
# "bare" is no tunnel: a lean OpenSSL server without a backend leg, the floor for S1, S3, S4.
ALL = ["quillmoor", "stunnel", "haproxy", "nginx", "bare"]


def supports(name, case):
    """stunnel has no plain-to-plain mode; the bare server speaks no TLS client."""
    if name == "bare":
        return not case.connect_tls
    return not (name == "stunnel" and not case.tls)
