// Sockets, epoll and OpenSSL helpers of the benchmark tools.
#include "benchio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// Flushes stdout before writing to stderr, so output already printed keeps its place ahead of the
// message when both go to the same file. Ends the whole process with status 2, whichever thread
// calls it.
void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fflush(stdout);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(2);
}

// The table holds 251 * 600 = 150600 bytes, and the start is at most 250 bytes in, so a full
// kPatternSpan can be read from any result. Offset 1000 starts at 1000 % 251 = 247, and the byte
// there is 247.
const char* patternAt(uint64_t offset) {
  static const std::vector<char> pattern = [] {
    std::vector<char> p(251 * 600);
    for (size_t i = 0; i < p.size(); i++) p[i] = char(i % 251);
    return p;
  }();
  return pattern.data() + offset % 251;
}

double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Releases what this object held before taking over; the source is then emptied so that only
    // one of the two ever closes the descriptor.
    close();
    fd_ = o.fd_;
    ssl_ = o.ssl_;
    o.fd_ = -1;
    o.ssl_ = nullptr;
  }
  return *this;
}

// The descriptor must already be set, and no SSL may be attached yet, since the pointer is
// overwritten. The role has to be chosen here because SSL_do_handshake, used later, does not
// choose one itself.
void Socket::attachSsl(SSL_CTX* ctx, bool server) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) die("SSL_new failed");
  SSL_set_fd(ssl_, fd_);
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
}

// Resets both fields, so a second call, or the destructor after an explicit close, does nothing.
// SSL_free sends no close_notify: a caller that wants one calls SSL_shutdown first.
void Socket::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Turns an SSL_get_error code into the loop's view; the error queue is cleared so a failure
// on one connection does not show up on the next.
Io sslOutcome(SSL* ssl, int rc) {
  // Must come before the queue is cleared, because SSL_get_error looks at the queue to classify
  // the failure.
  int err = SSL_get_error(ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    // A read can need to write and a write can need to read, so both give Again; callers therefore
    // register for input and output events alike.
    case SSL_ERROR_WANT_WRITE:
      return Io::Again;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Io::Eof;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // The read and write helpers pass rc 0 on failure, so a reset or broken pipe there counts as
      // the end of the stream. SSL_do_handshake's -1 gives Fail whatever errno holds.
      return (errno == 0 || errno == ECONNRESET || errno == EPIPE) && rc == 0 ? Io::Eof
                                                                               : Io::Fail;
    default:
      ERR_clear_error();
      return Io::Fail;
  }
}

}  // namespace

// A TLS read returns data from one record at most, and OpenSSL may hold more that epoll knows
// nothing about. With edge-triggered events, callers must go on reading until Again. cap must not
// be 0, or recv's 0 would look like the peer's end.
Io readSome(Socket& s, char* buf, size_t cap, size_t& n) {
  if (s.ssl()) {
    int rc = SSL_read_ex(s.ssl(), buf, cap, &n) ? 1 : 0;
    if (rc == 1) return Io::Done;
    return sslOutcome(s.ssl(), rc);
  }
  ssize_t r = ::recv(s.fd(), buf, cap, 0);
  if (r > 0) {
    n = size_t(r);
    return Io::Done;
  }
  if (r == 0) return Io::Eof;
  if (errno == EAGAIN || errno == EINTR) return Io::Again;
  return errno == ECONNRESET ? Io::Eof : Io::Fail;
}

// Done may cover only part of len, so callers advance by n. After Again on a TLS socket the same
// bytes must be offered again with the same length, or OpenSSL refuses the retry.
Io writeSome(Socket& s, const char* buf, size_t len, size_t& n) {
  if (s.ssl()) {
    int rc = SSL_write_ex(s.ssl(), buf, len, &n) ? 1 : 0;
    if (rc == 1) return Io::Done;
    return sslOutcome(s.ssl(), rc);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE. OpenSSL's own socket writes lack the
  // flag, which is why the tools also ignore SIGPIPE.
  ssize_t r = ::send(s.fd(), buf, len, MSG_NOSIGNAL);
  if (r >= 0) {
    n = size_t(r);
    return Io::Done;
  }
  if (errno == EAGAIN || errno == EINTR) return Io::Again;
  return Io::Fail;
}

Io handshake(Socket& s) {
  if (!s.ssl()) return Io::Done;
  int rc = SSL_do_handshake(s.ssl());
  if (rc == 1) return Io::Done;
  Io out = sslOutcome(s.ssl(), rc);
  // A peer that leaves in mid-handshake has not ended a stream, so callers see only Done, Again or
  // Fail.
  return out == Io::Eof ? Io::Fail : out;
}

Endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) die("bad endpoint %s (want host:port)", text.c_str());
  Endpoint ep;
  ep.host = text.substr(0, colon);
  ep.port = atoi(text.c_str() + colon + 1);
  // atoi gives 0 for text that is not a number, so "host:abc" is refused here too, and a parsed
  // endpoint never has port 0.
  if (ep.port <= 0 || ep.port > 65535) die("bad port in %s", text.c_str());
  return ep;
}

namespace {

sockaddr_in toAddr(const Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(ep.port));
  // inet_pton takes dotted addresses only and nothing is looked up, so "localhost" is the one name
  // that works.
  if (inet_pton(AF_INET, ep.host == "localhost" ? "127.0.0.1" : ep.host.c_str(),
                &sa.sin_addr) != 1)
    die("not an IPv4 address: %s", ep.host.c_str());
  return sa;
}

}  // namespace

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The socket is non-blocking so that an accept loop can run until nothing is waiting.
int listenOn(const Endpoint& ep, bool reusePort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: %s", strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to be set before bind, on every socket sharing the port; this lets each backend loop own a
  // listener on the same address.
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa = toAddr(ep);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    die("bind %s:%d: %s", ep.host.c_str(), ep.port, strerror(errno));
  if (listen(fd, 4096) < 0) die("listen: %s", strerror(errno));
  return fd;
}

int connectStart(const Endpoint& ep) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa = toAddr(ep);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // EINPROGRESS is the normal case: the real outcome is read later from SO_ERROR. Only an
  // immediate failure returns -1, while a malformed address ends the process in toAddr.
  if (rc < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

int versionNumber(const std::string& v) {
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  // 0 means no pin, and makeContext then leaves the library's version range alone.
  if (v.empty()) return 0;
  die("unknown TLS version %s", v.c_str());
}

}  // namespace

SSL_CTX* makeContext(const TlsSettings& settings, bool server, OSSL_LIB_CTX* libctx) {
  SSL_CTX* ctx =
      SSL_CTX_new_ex(libctx, nullptr, server ? TLS_server_method() : TLS_client_method());
  if (!ctx) die("SSL_CTX_new failed");
  int v = versionNumber(settings.version);
  if (v) {
    SSL_CTX_set_min_proto_version(ctx, v);
    SSL_CTX_set_max_proto_version(ctx, v);
  }
  if (!settings.ciphers.empty() && !SSL_CTX_set_cipher_list(ctx, settings.ciphers.c_str()))
    die("bad cipher list %s", settings.ciphers.c_str());
  if (!settings.suites.empty() && !SSL_CTX_set_ciphersuites(ctx, settings.suites.c_str()))
    die("bad TLS 1.3 suites %s", settings.suites.c_str());
  if (!settings.groups.empty() && !SSL_CTX_set1_groups_list(ctx, settings.groups.c_str()))
    die("bad groups %s", settings.groups.c_str());
  if (!settings.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert.c_str()) != 1)
      die("cannot load certificate %s", settings.cert.c_str());
    // Loaded after the certificate, so OpenSSL checks the pair and a key that does not match fails
    // here.
    if (SSL_CTX_use_PrivateKey_file(ctx, settings.key.c_str(), SSL_FILETYPE_PEM) != 1)
      die("cannot load key %s", settings.key.c_str());
  }
  if (!settings.tickets) {
    // No resumption on either side: every handshake of a run is a full one.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // In TLS 1.3 SSL_OP_NO_TICKET alone only changes the kind of ticket sent; a count of 0 stops
    // them.
    if (server) SSL_CTX_set_num_tickets(ctx, 0);
  } else if (server) {
    // Resumption by stateless ticket alone, as the tunnels are set up for it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    static const unsigned char kIdContext[] = "qm-bench";
    // Without a context id OpenSSL refuses resumption when client certificates are verified. The
    // length leaves out the terminating zero: 8 bytes.
    SSL_CTX_set_session_id_context(ctx, kIdContext, sizeof kIdContext - 1);
  } else {
    // The client's new-session callback (the caller's) gets every ticket; nothing is stored.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  }
  if (!settings.serverCa.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings.serverCa.c_str(), nullptr) != 1)
      die("cannot load CA %s", settings.serverCa.c_str());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), "localhost", 0);
  } else if (!settings.clientCa.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings.clientCa.c_str(), nullptr) != 1)
      die("cannot load CA %s", settings.clientCa.c_str());
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  // Partial writes let a long write report progress record by record; the moving buffer mode lets
  // a retry come from another address, as long as the bytes are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without a close_notify has still ended the stream (nginx does so after
  // the other side's close_notify); what was lost shows in the byte counts of both sides.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A server chooses the group by its own order (X25519 first), not the client's: a tunnel's
  // TLS client without groups of its own takes the machine's OpenSSL defaults, which may put
  // P-384 and P-256 first.
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (settings.releaseBuffers) SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

std::string tlsLabel(SSL* ssl) {
  if (!ssl) return "plain";
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  std::string label = SSL_get_version(ssl);
  label += " ";
  label += c ? SSL_CIPHER_get_name(c) : "none";
  int group = SSL_get_negotiated_group(ssl);
  const char* gname = group > 0 ? OBJ_nid2sn(group) : nullptr;
  label += " ";
  label += gname ? gname : "nogroup";
  // The load generator cuts exactly this suffix off before comparing with the expected label, so
  // it must stay last and keep its spelling.
  if (SSL_session_reused(ssl)) label += " resumed";
  return label;
}

std::string countsJson(const std::map<std::string, uint64_t>& counts) {
  std::string out = "{";
  for (const auto& [k, v] : counts) {
    // Longer than the opening brace means an entry is already there. Keys are copied unescaped, so
    // they must not contain quotes or backslashes.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + std::to_string(v);
  }
  return out + "}";
}

Poller::Poller() {
  fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (fd_ < 0) die("epoll_create1: %s", strerror(errno));
}

Poller::~Poller() { ::close(fd_); }

void Poller::add(int fd, void* tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  // epoll hands back only this pointer, not the descriptor, so what it points to must stay in
  // place while registered; the backend uses null for its listener.
  ev.data.ptr = tag;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl: %s", strerror(errno));
}

// Call this before closing the descriptor, as its number can be reused at once by another
// connection.
void Poller::remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

int Poller::wait(std::vector<void*>& ready, int timeoutMs) {
  epoll_event evs[256];
  int n = epoll_wait(fd_, evs, 256, timeoutMs);
  ready.clear();
  for (int i = 0; i < n; i++) ready.push_back(evs[i].data.ptr);
  // An interrupted wait gives an empty list and 0, so the caller's loop gets to test its stop
  // condition. Events beyond 256 are left for the next call.
  return n < 0 ? 0 : n;
}

}  // namespace bench
