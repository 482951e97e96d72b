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
struct TlsSettings {
  std::string version;    // "1.2", "1.3" or "" for any
  std::string ciphers;    // TLS 1.2 cipher list, OpenSSL names
  std::string suites;     // TLS 1.3 suites
  std::string groups;     // e.g. "X25519"
  std::string cert, key;  // own certificate (server, or client certificate)
  std::string clientCa;   // server: require client certificates signed by this CA
  bool releaseBuffers = false;  // free idle connections' record buffers
  std::string serverCa;         // client: verify the server's chain and the name "localhost"
  // Resumption by ticket: the server sends one ticket per handshake and keeps no session
  // cache; the client offers what it is given (the load generator keeps the tickets).
  bool tickets = false;
};
// libctx: the OpenSSL library context to fetch algorithms from (nullptr: the default one).
SSL_CTX* makeContext(const TlsSettings& settings, bool server, OSSL_LIB_CTX* libctx = nullptr);

// Counts of negotiated protocol and cipher, keyed "TLSv1.3 TLS_AES_128_GCM_SHA256".
std::string tlsLabel(SSL* ssl);
std::string countsJson(const std::map<std::string, uint64_t>& counts);

// The byte stream every tool sends and checks: byte i of a stream is i % 251, a period that
// never lines up with record sizes, so a lost, doubled or reordered record shows.
const char* patternAt(uint64_t offset);
constexpr size_t kPatternSpan = 65536;  // patternAt(i) is valid for this many bytes

// A connection to the backend starts with the pattern's first byte (0) and is echoed. One
// that starts with kSinkHeader sends the pattern (from offset 0) for the backend to check
// and drop until its end; one that starts with kSourceHeader gets the pattern from the
// backend until it sends any further byte (kStopByte) or ends. So a load can move bytes in
// one direction only through any tunnel in between.
constexpr char kSinkHeader = char(0xFE);
constexpr char kSourceHeader = char(0xFD);
constexpr char kStopByte = char(0x01);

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
