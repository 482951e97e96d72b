// Benchmark backend: a plain or TLS echo server with one epoll loop per thread, which prints
// what it saw (connections, bytes both ways, negotiated TLS) as JSON when it is told to stop.
// A connection's first byte may instead ask for a sink or a source (benchio.h), for loads
// that move bytes one way only. With --proxy-v2 every connection must start with a PROXY
// protocol v2 header, which is checked and dropped before the connection is served.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "benchio.h"

namespace {

using bench::Io;

// Echoes back whatever each connection sends, over plain TCP or TLS. main builds all Loop objects
// before it prints "listening", so their sockets already accept connections by then, and gives
// each loop a thread of its own. A loop owns its poller, connections and Stats; the loops share
// this flag, the options they only read and, unless each gets its own, the SSL_CTX. The signal
// handler sets the flag, the loops see it between waits and return, and main sums their Stats once
// the threads are joined.
std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

struct Options {
  bench::Endpoint listen;
  int threads = 2;
  bool tls = false;
  bench::TlsSettings settings;
  bool libctxPerThread = false;  // each thread its own OpenSSL library context and SSL_CTX
  bool proxyV2 = false;          // a PROXY v2 header first on every connection
};

struct Stats {
  // bytes: received (every kind of connection); sent: echoed or from the source; mismatches:
  // wrong bytes that reached the sink.
  uint64_t accepted = 0, handshakeFailures = 0, bytes = 0, resets = 0, sent = 0, mismatches = 0;
  // --proxy-v2: headers read whole and valid, those with TLVs after the addresses, bad ones.
  uint64_t proxyHeaders = 0, proxyTlvs = 0, proxyBad = 0;
  std::map<std::string, uint64_t> tls;
};

enum class Kind { Unknown, Echo, Sink, Source };

// One accepted connection; pending holds echo bytes the peer has not taken yet. offset is the
// pattern's position in the sink's or the source's stream.
struct Conn {
  bench::Socket sock;
  bool handshaken = false;
  std::string pending;
  Kind kind = Kind::Unknown;
  uint64_t offset = 0;
  size_t pendingWant = 0;  // a source write that would block, retried with the same length
  bool stop = false;       // source: the client asked for the end
  bool shut = false;       // source: our end of stream sent
  bool peerDone = false;   // source: the client's end of stream seen
  // --proxy-v2: the header's first 16 bytes as they come, then how many of the
  // declared length are still to be dropped; done once all of it is gone.
  std::string proxyHead;
  size_t proxyLeft = 0;
  bool proxyDone = true;
};

class Loop {
 public:
  Loop(const Options& opt, SSL_CTX* ctx) : opt_(opt), ctx_(ctx) {
    // Each loop binds its own socket to the same port through SO_REUSEPORT, and the kernel spreads
    // new connections over them.
    listenFd_ = bench::listenOn(opt.listen, true);
    // The null tag marks the listener. It is level-triggered, unlike the connections, so a backlog
    // that is not emptied is reported again.
    poller_.add(listenFd_, nullptr, EPOLLIN);
  }

  void run() {
    std::vector<void*> ready;
    char buf[65536];
    while (!stopping) {
      // Sources that used up their turn go on after the events, which are looked at first.
      poller_.wait(ready, busy_.empty() ? 100 : 0);
      for (void* tag : ready) {
        if (!tag)
          acceptAll();
        else
          serve(static_cast<Conn*>(tag), buf, sizeof buf);
      }
      std::vector<Conn*> resumed;
      resumed.swap(busy_);
      for (Conn* c : resumed) {
        if (!isDead(c)) source(c, buf, sizeof buf);
      }
      std::erase_if(busy_, [this](const Conn* c) { return isDead(c); });
      for (Conn* c : dead_) {
        poller_.remove(c->sock.fd());
        conns_.erase(c);
      }
      dead_.clear();
    }
  }

  const Stats& stats() const { return stats_; }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;  // echoes go out at once, as a tunnel's would
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto owned = std::make_unique<Conn>();
      Conn* c = owned.get();
      c->sock = bench::Socket(fd);
      conns_.emplace(c, std::move(owned));
      if (opt_.tls) c->sock.attachSsl(ctx_, true);
      c->proxyDone = !opt_.proxyV2;
      stats_.accepted++;
      poller_.add(fd, c, EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP);
      serve(c, nullptr, 0);
    }
  }

  // Drops the PROXY v2 header from the front of what was read: returns the bytes of buf it
  // took, or npos for a header that is not one (wrong signature, version or command).
  size_t takeProxyHeader(Conn* c, const char* buf, size_t n) {
    static const char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    size_t used = 0;
    if (c->proxyHead.size() < 16) {
      used = std::min(n, 16 - c->proxyHead.size());
      c->proxyHead.append(buf, used);
      if (c->proxyHead.size() < 16) return used;
      const auto* h = reinterpret_cast<const unsigned char*>(c->proxyHead.data());
      if (memcmp(h, kSignature, 12) != 0 || (h[12] & 0xF0) != 0x20 || (h[12] & 0x0F) > 1)
        return std::string::npos;
      c->proxyLeft = size_t(h[14]) << 8 | h[15];
      if ((h[13] == 0x11 && c->proxyLeft < 12) || (h[13] == 0x21 && c->proxyLeft < 36))
        return std::string::npos;  // shorter than its addresses
      if ((h[13] == 0x11 && c->proxyLeft > 12) || (h[13] == 0x21 && c->proxyLeft > 36))
        stats_.proxyTlvs++;
    }
    size_t drop = std::min(n - used, c->proxyLeft);
    c->proxyLeft -= drop;
    if (c->proxyLeft == 0) {
      c->proxyDone = true;
      stats_.proxyHeaders++;
    }
    return used + drop;
  }

  void serve(Conn* c, char* buf, size_t cap) {
    if (!c->handshaken) {
      Io r = bench::handshake(c->sock);
      if (r == Io::Again) return;
      if (r != Io::Done) {
        stats_.handshakeFailures++;
        return finish(c);
      }
      c->handshaken = true;
      if (c->sock.ssl()) stats_.tls[bench::tlsLabel(c->sock.ssl())]++;
    }
    if (!buf) return;
    if (c->kind == Kind::Source) return source(c, buf, cap);
    // Echo until either side would block; reading stops while an answer waits to be sent.
    for (;;) {
      if (!flush(c)) return finish(c);
      if (!c->pending.empty()) return;
      size_t n = 0;
      Io r = bench::readSome(c->sock, buf, cap, n);
      if (r == Io::Again) return;
      if (r == Io::Eof && c->kind == Kind::Sink) return endStream(c);
      if (r != Io::Done) {
        if (r == Io::Fail) stats_.resets++;
        return finish(c);
      }
      const char* data = buf;
      if (!c->proxyDone) {
        size_t took = takeProxyHeader(c, buf, n);
        if (took == std::string::npos) {
          stats_.proxyBad++;
          return finish(c);
        }
        data += took, n -= took;
        if (n == 0) continue;
      }
      stats_.bytes += n;
      if (c->kind == Kind::Unknown) {
        c->kind = data[0] == bench::kSinkHeader     ? Kind::Sink
                  : data[0] == bench::kSourceHeader ? Kind::Source
                                                   : Kind::Echo;
        if (c->kind != Kind::Echo) data++, n--;
        if (c->kind == Kind::Source) {
          c->stop = n > 0;  // the stop byte came with the header
          return source(c, buf, cap);
        }
      }
      if (c->kind == Kind::Sink) {
        if (memcmp(data, bench::patternAt(c->offset), n) != 0) stats_.mismatches++;
        c->offset += n;
        continue;
      }
      c->pending.assign(data, n);
    }
  }

  // The pattern as fast as the client takes it, until it sends its stop byte or ends; then
  // the last write completed, our end of stream, and the wait for the client's. A turn ends
  // after kSourceTurn bytes, so that a client faster than the tunnel leaves the thread to the
  // other connections: the source goes on once they have had theirs.
  void source(Conn* c, char* buf, size_t cap) {
    for (size_t turn = 0;; ) {
      if (turn >= kSourceTurn) {
        busy_.push_back(c);
        return;
      }
      bool progress = false;
      if (!c->peerDone) {
        size_t n = 0;
        Io r = bench::readSome(c->sock, buf, cap, n);
        if (r == Io::Done) {
          stats_.bytes += n;
          c->stop = progress = true;
        } else if (r == Io::Eof) {
          c->stop = c->peerDone = progress = true;
        } else if (r == Io::Fail) {
          stats_.resets++;
          return finish(c);
        }
      }
      if (!c->stop || c->pendingWant) {
        size_t want = c->pendingWant ? c->pendingWant : 16384, n = 0;
        Io r = bench::writeSome(c->sock, bench::patternAt(c->offset), want, n);
        c->pendingWant = r == Io::Again ? want : 0;
        if (r == Io::Done) {
          c->offset += n;
          stats_.sent += n;
          turn += n;
          progress = true;
        } else if (r != Io::Again) {
          return finish(c);
        }
      } else if (!c->shut) {
        if (!sendEnd(c)) return;
        c->shut = progress = true;
      }
      if (c->shut && c->peerDone) return finish(c);
      if (!progress) return;
    }
  }

  // Our close_notify (TLS) and FIN; false while the alert waits for room in the socket.
  bool sendEnd(Conn* c) {
    if (c->sock.ssl()) {
      int rc = SSL_shutdown(c->sock.ssl());
      if (rc < 0) {
        int err = SSL_get_error(c->sock.ssl(), rc);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return false;
        ERR_clear_error();
      }
    }
    shutdown(c->sock.fd(), SHUT_WR);
    return true;
  }

  // The sink has read everything: it ends its side cleanly, which tells the client that all
  // its bytes arrived.
  void endStream(Conn* c) {
    sendEnd(c);
    finish(c);
  }

  // False when the connection failed.
  bool flush(Conn* c) {
    while (!c->pending.empty()) {
      size_t n = 0;
      Io r = bench::writeSome(c->sock, c->pending.data(), c->pending.size(), n);
      if (r == Io::Again) return true;
      if (r != Io::Done) return false;
      c->pending.erase(0, n);
      stats_.sent += n;
    }
    return true;
  }

  void finish(Conn* c) {
    if (!isDead(c)) dead_.push_back(c);
  }
  bool isDead(const Conn* c) const {
    for (Conn* d : dead_)
      if (d == c) return true;
    return false;
  }

  static constexpr size_t kSourceTurn = 4 << 20;

  const Options& opt_;
  SSL_CTX* ctx_;
  int listenFd_ = -1;
  bench::Poller poller_;
  std::vector<Conn*> busy_;  // sources whose turn ended with more to send
  Stats stats_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> dead_;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) bench::die("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--listen") o.listen = bench::parseEndpoint(next());
    else if (a == "--threads") o.threads = atoi(next().c_str());
    else if (a == "--tls") o.tls = true;
    else if (a == "--cert") o.settings.cert = next();
    else if (a == "--key") o.settings.key = next();
    else if (a == "--client-ca") o.settings.clientCa = next();
    else if (a == "--release-buffers") o.settings.releaseBuffers = true;
    else if (a == "--tickets") o.settings.tickets = true;
    else if (a == "--libctx-per-thread") o.libctxPerThread = true;
    else if (a == "--proxy-v2") o.proxyV2 = true;
    else if (a == "--version") o.settings.version = next();
    else if (a == "--ciphers") o.settings.ciphers = next();
    else if (a == "--suites") o.settings.suites = next();
    else if (a == "--groups") o.settings.groups = next();
    else bench::die("backend: unknown argument %s", a.c_str());
  }
  if (o.listen.port == 0) bench::die("backend: --listen host:port is required");
  if (o.tls && o.settings.cert.empty()) bench::die("backend: --tls needs --cert and --key");
  // The header comes before any TLS: only the plain server reads it.
  if (o.tls && o.proxyV2) bench::die("backend: --proxy-v2 is for the plain server only");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  SSL_CTX* ctx = opt.tls ? bench::makeContext(opt.settings, true) : nullptr;

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < opt.threads; i++) {
    SSL_CTX* own = ctx;
    if (opt.tls && opt.libctxPerThread)
      own = bench::makeContext(opt.settings, true, OSSL_LIB_CTX_new());
    loops.push_back(std::make_unique<Loop>(opt, own));
  }
  printf("listening %s:%d\n", opt.listen.host.c_str(), opt.listen.port);
  fflush(stdout);
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
  for (auto& t : threads) t.join();

  Stats total;
  for (auto& l : loops) {
    const Stats& s = l->stats();
    total.accepted += s.accepted;
    total.handshakeFailures += s.handshakeFailures;
    total.bytes += s.bytes;
    total.resets += s.resets;
    total.sent += s.sent;
    total.mismatches += s.mismatches;
    total.proxyHeaders += s.proxyHeaders;
    total.proxyTlvs += s.proxyTlvs;
    total.proxyBad += s.proxyBad;
    for (const auto& [k, v] : s.tls) total.tls[k] += v;
  }
  printf("{\"accepted\":%llu,\"handshake_failures\":%llu,\"bytes\":%llu,\"resets\":%llu,"
         "\"sent\":%llu,\"mismatches\":%llu,\"proxy_headers\":%llu,\"proxy_tlvs\":%llu,"
         "\"proxy_bad\":%llu,\"tls\":%s}\n",
         (unsigned long long)total.accepted, (unsigned long long)total.handshakeFailures,
         (unsigned long long)total.bytes, (unsigned long long)total.resets,
         (unsigned long long)total.sent, (unsigned long long)total.mismatches,
         (unsigned long long)total.proxyHeaders, (unsigned long long)total.proxyTlvs,
         (unsigned long long)total.proxyBad, bench::countsJson(total.tls).c_str());
  return 0;
}
