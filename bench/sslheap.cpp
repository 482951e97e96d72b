// Benchmark tool: what OpenSSL keeps on the heap for one idle server connection of the daemon.
// Builds the daemon's own server context, runs N full handshakes over socket pairs, each with
// one 64-byte exchange, frees the clients and keeps the servers idle; then prints, as JSON,
// the bytes still allocated per connection by the phase that allocated them (SSL_new, the
// attach to the descriptor, the handshake, the exchange), the sizes of those allocations, and
// what they take from the C library (its chunk header and rounding included). The idle runs
// of the driver measure the whole worker; this separates the library's share.
//   qm_sslheap --cert ecdsa-server.pem --key ecdsa-key.pem [--version 1.3|1.2] [--conns 1000]
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/fd.h"
#include "common/ossl.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/epoll.h"
#include "tunnel/event/loop.h"
#include "tunnel/relay/stream.h"
#include "tunnel/tls/context.h"

namespace {

enum Phase : unsigned char { kNone, kObject, kAttach, kHandshake, kExchange, kPhases };
constexpr const char* kPhaseNames[kPhases] = {"", "object", "attach", "handshake", "exchange"};

Phase current = kNone;  // the server-side call under way; the client's allocations are not counted

struct Block {
  size_t size;  // as asked for; the C library adds its header and rounds up
  Phase phase;
};

// The library's live blocks; the map's own nodes come from the C library, not through the hooks.
// Built before main, so it is destroyed after the library's own clean-up at exit.
std::unordered_map<void*, Block> live;

std::unordered_map<void*, Block>& blocks() { return live; }

void note(void* p, size_t size) {
  if (p && current != kNone) live[p] = Block{size, current};
}

void* countedMalloc(size_t size, const char*, int) {
  void* p = std::malloc(size);
  note(p, size);
  return p;
}

void* countedRealloc(void* old, size_t size, const char*, int) {
  Phase phase = current;
  if (old) {
    auto it = blocks().find(old);
    if (it != blocks().end()) {
      if (phase == kNone) phase = it->second.phase;
      blocks().erase(it);
    }
  }
  void* p = std::realloc(old, size);
  if (p && phase != kNone) blocks()[p] = Block{size, phase};
  return p;
}

void countedFree(void* p, const char*, int) {
  if (p) blocks().erase(p);
  std::free(p);
}

struct Scope {
  explicit Scope(Phase phase) { current = phase; }
  ~Scope() { current = kNone; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server side as the daemon holds it: a stream with the SSL on its registered descriptor.
bool openOne(qm::event::Loop& loop, SSL_CTX* server, SSL_CTX* client, std::vector<qm::Stream>& held) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return false;
  qm::UniqueFd serverFd(pair[0]);
  qm::UniqueFd clientFd(pair[1]);
  qm::SslPtr s;
  {
    Scope scope(kObject);
    s.reset(SSL_new(server));
  }
  qm::SslPtr c(SSL_new(client));
  if (!s || !c) return false;
  {
    Scope scope(kAttach);
    if (qm::attachSsl(s.get(), true)) return false;
  }
  qm::event::Descriptor socket(loop);
  if (socket.assign(std::move(serverFd))) return false;
  qm::Stream stream(std::move(socket), std::move(s), false);
  SSL_set_fd(c.get(), clientFd.get());
  SSL_set_connect_state(c.get());
  int serverDone = 0;
  int clientDone = 0;
  for (int i = 0; i < 100 && (serverDone != 1 || clientDone != 1); ++i) {
    if (clientDone != 1) clientDone = SSL_do_handshake(c.get());
    if (serverDone != 1) {
      Scope scope(kHandshake);
      serverDone = SSL_do_handshake(stream.ssl());
    }
  }
  if (serverDone != 1 || clientDone != 1) return false;
  char buf[64] = {};
  bool ok = SSL_write(c.get(), buf, sizeof buf) == static_cast<int>(sizeof buf);
  {
    Scope scope(kExchange);
    int n = 0;
    for (int i = 0; i < 10 && n <= 0; ++i) n = SSL_read(stream.ssl(), buf, sizeof buf);
    ok = ok && n == static_cast<int>(sizeof buf) && SSL_write(stream.ssl(), buf, sizeof buf) == n;
  }
  int n = 0;
  for (int i = 0; i < 10 && n <= 0; ++i) n = SSL_read(c.get(), buf, sizeof buf);
  held.push_back(std::move(stream));
  return ok && n == static_cast<int>(sizeof buf);
}

int usage() {
  std::fprintf(stderr, "usage: qm_sslheap --cert PEM --key PEM [--version 1.3|1.2] [--conns N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, version = "1.3";
  int conns = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--cert") cert = argv[i + 1];
    else if (arg == "--key") key = argv[i + 1];
    else if (arg == "--version") version = argv[i + 1];
    else if (arg == "--conns") conns = std::atoi(argv[i + 1]);
    else return usage();
  }
  if (cert.empty() || key.empty() || conns <= 0 || (version != "1.3" && version != "1.2")) return usage();
  if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree)) {
    std::fprintf(stderr, "cannot count the library's allocations\n");
    return 1;
  }
  qm::initTls();

  // The driver's S1 listen side (ECDSA): one pinned version and suite, X25519 first, no tickets.
  const std::string v = version == "1.3" ? "tls1.3" : "tls1.2";
  qm::TCPListen listen;
  qm::CertKeyPair pair;
  pair.CertPem = slurp(cert);
  pair.KeyPem = slurp(key);
  listen.Certs.emplace().push_back(pair);
  listen.Custom = "minversion: " + v + "; maxversion: " + v +
                  "; ciphersuites: ecdhe_ecdsa-aes_128_gcm_sha256; curvepreferences: x25519, p256;"
                  " sessionticketsdisabled: true";
  qm::ContextBuild built = qm::buildServerContext(listen);
  if (built.error) {
    std::fprintf(stderr, "%s\n", built.error.text().c_str());
    return 1;
  }
  qm::SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set1_groups_list(client.get(), "X25519:P-256");
  SSL_CTX_set_options(client.get(), SSL_OP_NO_TICKET);

  auto poller = qm::event::EpollPoller::open();
  if (poller.error) {
    std::fprintf(stderr, "%s\n", poller.error.text().c_str());
    return 1;
  }
  qm::event::Loop loop(std::move(poller.value));
  std::vector<qm::Stream> held;
  held.reserve(static_cast<size_t>(conns) + 16);
  // A few first, so that what the library keeps once per thread goes on no connection's account.
  for (int i = 0; i < 16; ++i) {
    if (!openOne(loop, built.ctx.get(), client.get(), held)) return 1;
  }
  blocks().clear();
  for (int i = 0; i < conns; ++i) {
    if (!openOne(loop, built.ctx.get(), client.get(), held)) {
      std::fprintf(stderr, "handshake %d failed\n", i);
      return 1;
    }
  }
  double heap = 0;  // the chunks the C library hands out for these blocks
  double bytes[kPhases] = {};
  double count[kPhases] = {};
  std::map<std::pair<int, size_t>, size_t> sizes;  // (phase, size) -> blocks
  for (const auto& [p, block] : blocks()) {
    bytes[block.phase] += static_cast<double>(block.size) / conns;
    heap += static_cast<double>(::malloc_usable_size(p) + sizeof(size_t)) / conns;
    count[block.phase] += 1.0 / conns;
    ++sizes[{block.phase, block.size}];
  }
  std::printf("{\"version\":\"%s\",\"conns\":%d,\"heap_per_conn\":%.0f,\"phases\":{", version.c_str(), conns,
              heap);
  for (int ph = kObject; ph < kPhases; ++ph) {
    std::printf("%s\"%s\":{\"bytes\":%.0f,\"blocks\":%.1f,\"sizes\":{", ph == kObject ? "" : ",", kPhaseNames[ph],
                bytes[ph], count[ph]);
    bool first = true;
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
      const double per = static_cast<double>(it->second) / conns;
      if (it->first.first != ph || per < 0.5) continue;  // what a minority of connections kept
      std::printf("%s\"%zu\":%.2g", first ? "" : ",", it->first.second, per);
      first = false;
    }
    std::printf("}}");
  }
  std::printf("}}\n");
  held.clear();
  return 0;
}
