// Shared plumbing of the benchmark tools: non-blocking sockets, epoll, TLS contexts and an
// I/O step that treats plain and TLS connections alike.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] void die(const char* fmt, ...);

double nowSeconds();

// The kernel's and OpenSSL's views of one connection. Move-only; closes on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), ssl_(o.ssl_) { o.fd_ = -1; o.ssl_ = nullptr; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  void attachSsl(SSL_CTX* ctx, bool server);
  void close();

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Result of one read, write or handshake attempt.
enum class Io { Done, Again, Eof, Fail };

// Reads into buf; n is set to the bytes read when Done.
Io readSome(Socket& s, char* buf, size_t cap, size_t& n);
// Writes from buf; n is set to the bytes written when Done.
Io writeSome(Socket& s, const char* buf, size_t len, size_t& n);
// Drives the TLS handshake; Done when it has completed (always Done for a plain socket).
Io handshake(Socket& s);

// "host:port" into a sockaddr; dies on a bad value.
struct Endpoint {
  std::string host;
  int port = 0;
};
Endpoint parseEndpoint(const std::string& text);

int listenOn(const Endpoint& ep, bool reusePort);
// Starts a non-blocking connect; the socket becomes writable when it is done.
int connectStart(const Endpoint& ep);
void setNonBlocking(int fd);

// Protocol settings shared by client and server contexts.
struct TlsSpec {
  std::string version;    // "1.2", "1.3" or "" for any
  std::string ciphers;    // TLS 1.2 cipher list, OpenSSL names
  std::string suites;     // TLS 1.3 suites
  std::string groups;     // e.g. "X25519"
  std::string cert, key;  // own certificate (server, or client certificate)
  std::string clientCa;   // server: require client certificates signed by this CA
  bool releaseBuffers = false;  // free idle connections' record buffers
  std::string serverCa;         // client: verify the server's chain and the name "localhost"
};
// libctx: the OpenSSL library context to fetch algorithms from (nullptr: the default one).
SSL_CTX* makeContext(const TlsSpec& spec, bool server, OSSL_LIB_CTX* libctx = nullptr);

// Counts of negotiated protocol and cipher, keyed "TLSv1.3 TLS_AES_128_GCM_SHA256".
std::string tlsLabel(SSL* ssl);
std::string countsJson(const std::map<std::string, uint64_t>& counts);

// Thin epoll owner.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  void add(int fd, void* tag, uint32_t events);
  void remove(int fd);
  int wait(std::vector<void*>& ready, int timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace bench
