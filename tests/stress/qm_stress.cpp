// Load and echo tool of the stress tests: an echo backend, many concurrent connections or many
// short ones in a row, plain or TLS, every byte checked; prints one line of figures.
//   qm_stress echo PORTFILE                         echo server on 127.0.0.1, port written to PORTFILE
//   qm_stress concurrent PORT COUNT BYTES [--tls]   COUNT connections all open, then BYTES each way
//   qm_stress sequential PORT COUNT BYTES [--tls] [--parallel N]
//                                                   COUNT short connections, N at a time
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Exits with 2, as wrong usage does, while a run with failed connections ends with 1. errno must
// still be that of the failed call.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qm_stress: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// The byte at offset i of connection c's stream: differs between connections and offsets.
uint8_t patternByte(uint32_t c, uint64_t i) {
  // The connection number sits above bit 40, so it does not overlap offsets below 2^40. The
  // multiplication carries low bits upwards, hence the top byte is taken: connection 0 gives 0x00
  // at offset 0, 0x9E at 1 and 0x3C at 2.
  const uint64_t h = (i ^ (static_cast<uint64_t>(c) << 40)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>(h >> 56);
}

// Every connection takes a descriptor, and the soft limit is often far below the hard one. Raising
// it up to the hard limit needs no privilege.
void raiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// ---- echo backend ----

struct EchoConn {
  // The object is reached only through the pointer in its epoll entry, and runEcho deletes it when
  // it closes the descriptor.
  int fd = -1;
  std::vector<char> pending;  // read but not yet written back
  // Bytes of pending before this position are already sent; once it reaches the end, both are
  // reset.
  size_t offset = 0;
};

// Serves all connections from one thread with level-triggered epoll, and does not return: it ends
// by a signal or through die.
int runEcho(const char* portFile) {
  raiseDescriptorLimit();
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  sockaddr_in a = loopback(0);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Written only after listen has succeeded, so whoever reads a port here can connect at once,
  // even before the first accept.
  if (FILE* f = std::fopen(portFile, "w")) {
    std::fprintf(f, "%d\n", ntohs(a.sin_port));
    std::fclose(f);
  } else {
    die("write port file");
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  // The null pointer marks the listener's events; those of connections carry their EchoConn.
  epoll_event ev{EPOLLIN, {.ptr = nullptr}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<epoll_event> events(1024);
  char buf[65536];
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        // Takes all waiting connections in one go; the listener is non-blocking, so accept4 fails
        // once the queue is empty and the loop ends.
        for (;;) {
          const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* c = new EchoConn{fd, {}, 0};
          epoll_event cev{EPOLLIN | EPOLLRDHUP, {.ptr = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      auto* c = static_cast<EchoConn*>(events[i].data.ptr);
      bool closed = false;
      // Writes back what is pending first; reads only when nothing is, so a peer that does not
      // read is not buffered for without bound.
      while (c->offset < c->pending.size()) {
        const ssize_t w = ::send(c->fd, c->pending.data() + c->offset, c->pending.size() - c->offset, MSG_NOSIGNAL);
        if (w > 0) {
          c->offset += static_cast<size_t>(w);
        } else {
          // EAGAIN only means that the send buffer is full: the rest stays pending and is tried
          // again on EPOLLOUT. Other failures end the connection.
          closed = !(w < 0 && errno == EAGAIN);
          break;
        }
      }
      if (!closed && c->offset == c->pending.size()) {
        c->pending.clear();
        c->offset = 0;
        // One read per event is enough: with level-triggered epoll, bytes left in the socket are
        // reported again.
        const ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r > 0) {
          c->pending.assign(buf, buf + r);
        } else if (r == 0 || errno != EAGAIN) {
          // Reading happens only with nothing pending, so at the peer's end of stream everything
          // read before has already been sent back.
          closed = true;
        }
      }
      if (closed) {
        ::close(c->fd);
        // A descriptor appears at most once in the events of one epoll_wait, so no later entry of
        // this batch still points to the deleted object.
        delete c;
        continue;
      }
      // Waits for one direction only. If 65536 bytes were read and 40000 sent, offset stays at
      // 40000 and only EPOLLOUT is awaited; reading resumes when the other 25536 are gone.
      epoll_event cev{static_cast<uint32_t>(c->pending.empty() ? EPOLLIN : EPOLLOUT), {.ptr = c}};
      epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
    }
  }
}

// ---- clients ----

enum class State { Connecting, Handshaking, Ready, Transfer, Done, Failed };

// Allocated by Load::open and freed by Load::close. In between, its pointer lives in the epoll
// entry, in ready_ while held, or with the receiver of onEnd.
struct Client {
  uint32_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  // Goes from Connecting through Handshaking (TLS only) and Ready (only when held) to Transfer,
  // then Done. Failed can follow any of the steps that do I/O.
  State state = State::Connecting;
  // Both are also offsets into the pattern: sent is where the next block is generated, received
  // where the next byte is compared.
  uint64_t sent = 0, received = 0;
};

struct Figures {
  // bytes counts both directions, and only of connections that finished; failed includes those
  // that could not be opened.
  uint64_t done = 0, failed = 0, mismatched = 0, bytes = 0, peakOpen = 0;
  std::string firstError;
};

// Drives all client connections from one thread. open adds them, run steps each one as its socket
// becomes ready, and go releases those that run held after they were established. busy_ decides
// when run returns, so every move into or out of the poll set must change it too.
class Load {
 public:
  Load(uint16_t port, uint64_t bytes, bool tls) : port_(port), bytes_(bytes) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      // transfer rebuilds its block in a local array on each call, so a retried SSL_write may come
      // from another address, which OpenSSL rejects without the moving-buffer mode. The content is
      // the same, as sent has not moved. Partial writes let sent advance record by record.
      SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }

  // Starts connection id; false when no socket could be had.
  bool open(uint32_t id) {
    auto c = std::make_unique<Client>();
    c->id = id;
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return record("socket"), false;
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = loopback(port_);
    // EINPROGRESS is the usual result on a non-blocking socket. Success or refusal then shows as
    // an event, and connected() reads it; a connect that succeeds at once takes the same path.
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      record("connect");
      ::close(c->fd);
      return false;
    }
    watch(*c, EPOLLOUT, EPOLL_CTL_ADD);
    ++busy_;
    ++open_;
    if (open_ > figures_.peakOpen) figures_.peakOpen = open_;
    // From here the epoll entry holds the only pointer; on the earlier returns the unique_ptr
    // frees the client.
    c.release();
    return true;
  }

  // Runs until no connection is connecting, handshaking or transferring (or the time is up);
  // onEnd gets each connection once, when it is done or has failed.
  template <class OnEnd>
  void run(bool holdReady, OnEnd onEnd, double limitSeconds) {
    holdReady_ = holdReady;
    std::vector<epoll_event> events(4096);
    const auto deadline = Clock::now() + std::chrono::duration<double>(limitSeconds);
    // onEnd may open further connections, which raises busy_ again and keeps the loop going.
    while (busy_ > 0) {
      if (Clock::now() > deadline) {
        if (figures_.firstError.empty()) figures_.firstError = "time limit reached";
        // Connections still busy at the limit count as failed and are not passed to onEnd.
        figures_.failed += busy_;
        return;
      }
      // The 200 ms timeout lets the deadline be checked even when no socket becomes ready.
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 200);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Client*>(events[i].data.ptr);
        step(*c);
        if (c->state == State::Done || c->state == State::Failed) {
          // Must come before onEnd, which may close and delete the client.
          park(*c);
          onEnd(c);
        }
      }
    }
  }

  // Lets every connection held ready start its transfer.
  void go() {
    holdReady_ = false;
    std::vector<Client*> ready;
    ready.swap(ready_);
    for (Client* c : ready) {
      c->state = State::Transfer;
      ++busy_;
      // Added anew and counted busy again, because park took the connection out of the poll set
      // when it became ready.
      watch(*c, EPOLLIN | EPOLLOUT, EPOLL_CTL_ADD);
    }
  }

  void close(Client* c) {
    --open_;
    if (c->ssl) {
      SSL_shutdown(c->ssl);  // a close_notify where the socket takes it; the answer is not awaited
      // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free does not close
      // it and it is closed separately.
      SSL_free(c->ssl);
    }
    ::close(c->fd);
    delete c;
    // OpenSSL's error queue belongs to the thread, not the connection: an entry left here could
    // make SSL_get_error misjudge the next connection's call.
    ERR_clear_error();
  }

  Figures& figures() { return figures_; }
  size_t readyCount() const { return ready_.size(); }

 private:
  void watch(Client& c, uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event ev{events, {.ptr = &c}};
    epoll_ctl(ep_, op, c.fd, &ev);
  }

  // Out of the poll set: a parked connection is not woken by its peer's hang-up.
  void park(Client& c) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    --busy_;
  }

  void record(const char* what) {
    if (figures_.firstError.empty()) {
      // OpenSSL's reason is preferred, and errno is used when its queue is empty. Only the first
      // error's text is kept, but each one is counted.
      unsigned long e = ERR_peek_error();
      char text[256] = "";
      if (e) ERR_error_string_n(e, text, sizeof text);
      figures_.firstError = std::string(what) + ": " + (e ? text : std::strerror(errno));
    }
    ERR_clear_error();
    ++figures_.failed;
  }

  // Only marks the client: run sees the state after step returns, then parks it and hands it to
  // onEnd.
  void fail(Client& c, const char* what) {
    record(what);
    c.state = State::Failed;
  }

  void step(Client& c) {
    switch (c.state) {
      case State::Connecting: return connected(c);
      case State::Handshaking: return handshake(c);
      case State::Transfer: return transfer(c);
      default: return;
    }
  }

  void connected(Client& c) {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect leaves its result in SO_ERROR; it is copied to errno because record
    // takes its text from there.
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
      errno = err;
      return fail(c, "connect");
    }
    if (ctx_) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set_connect_state(c.ssl);
      c.state = State::Handshaking;
      // The client speaks first in TLS and the socket is already writable, so no event is awaited.
      return handshake(c);
    }
    established(c);
  }

  void handshake(Client& c) {
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) return established(c);
    const int e = SSL_get_error(c.ssl, r);
    // Only the wanted direction is watched: with EPOLLOUT left on, a writable socket would wake
    // the loop constantly while the server's answer is on its way.
    if (e == SSL_ERROR_WANT_READ) return watch(c, EPOLLIN);
    if (e == SSL_ERROR_WANT_WRITE) return watch(c, EPOLLOUT);
    fail(c, "handshake");
  }

  void established(Client& c) {
    if (holdReady_) {
      c.state = State::Ready;
      ready_.push_back(&c);
      // Lowers busy_, so a holding run returns once every connection is either ready or failed.
      return park(c);
    }
    c.state = State::Transfer;
    transfer(c);
  }

  // Writes and reads as far as the socket lets; both directions run at once.
  void transfer(Client& c) {
    char out[16384], in[65536];
    while (c.sent < bytes_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof out, bytes_ - c.sent));
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(patternByte(c.id, c.sent + i));
      const ssize_t w = write(c, out, n);
      if (w < 0) return;
      if (w == 0) break;
      c.sent += static_cast<uint64_t>(w);
    }
    // Reads even when sending is blocked: the echo side stops reading while its own output is
    // stuck, so waiting to send first could stall both ends. Reading on until 0 also empties what
    // OpenSSL has already decrypted, which epoll does not report.
    while (c.received < bytes_) {
      const ssize_t r = read(c, in, sizeof in);
      if (r < 0) return;
      if (r == 0) break;
      for (ssize_t i = 0; i < r; ++i) {
        if (static_cast<uint8_t>(in[i]) != patternByte(c.id, c.received + static_cast<uint64_t>(i))) {
          ++figures_.mismatched;
          return fail(c, "wrong byte");
        }
      }
      c.received += static_cast<uint64_t>(r);
    }
    if (c.received == bytes_) {
      figures_.bytes += 2 * bytes_;
      ++figures_.done;
      c.state = State::Done;
      return;
    }
    // EPOLLOUT is dropped once all is sent, since an almost always writable socket would otherwise
    // keep waking the loop.
    watch(c, EPOLLIN | (c.sent < bytes_ ? EPOLLOUT : 0u));
  }

  // Bytes written, 0 when the socket would block, -1 after a failure (recorded).
  ssize_t write(Client& c, const char* data, size_t n) {
    if (!c.ssl) {
      const ssize_t w = ::send(c.fd, data, n, MSG_NOSIGNAL);
      if (w >= 0) return w;
      if (errno == EAGAIN) return 0;
      fail(c, "send");
      return -1;
    }
    const int w = SSL_write(c.ssl, data, static_cast<int>(n));
    if (w > 0) return w;
    const int e = SSL_get_error(c.ssl, w);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return 0;
    fail(c, "tls write");
    return -1;
  }

  ssize_t read(Client& c, char* data, size_t n) {
    if (!c.ssl) {
      const ssize_t r = ::recv(c.fd, data, n, 0);
      if (r > 0) return r;
      if (r < 0 && errno == EAGAIN) return 0;
      // recv returning 0 does not set errno, so a fitting value is put there for record. transfer
      // reads only while bytes are still due, which makes any end of stream here an early one.
      errno = r == 0 ? ECONNRESET : errno;
      fail(c, r == 0 ? "early end of stream" : "recv");
      return -1;
    }
    const int r = SSL_read(c.ssl, data, static_cast<int>(n));
    if (r > 0) return r;
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    // A close_notify puts nothing in OpenSSL's queue, and record would then print whatever errno
    // was left from before.
    errno = ECONNRESET;
    fail(c, "tls read");
    return -1;
  }

  uint16_t port_;
  uint64_t bytes_;
  int ep_ = -1;
  SSL_CTX* ctx_ = nullptr;
  bool holdReady_ = false;
  uint64_t busy_ = 0;  // connecting, handshaking or transferring, in the poll set
  uint64_t open_ = 0;  // open now (peak kept in the figures)
  std::vector<Client*> ready_;
  Figures figures_;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void printFigures(const char* mode, uint64_t count, const Figures& f, double seconds) {
  std::printf("%s connections=%llu done=%llu failed=%llu mismatched=%llu peak_open=%llu bytes=%llu seconds=%.2f"
              " rate=%.0f/s%s%s\n",
              mode, static_cast<unsigned long long>(count), static_cast<unsigned long long>(f.done),
              static_cast<unsigned long long>(f.failed), static_cast<unsigned long long>(f.mismatched),
              static_cast<unsigned long long>(f.peakOpen), static_cast<unsigned long long>(f.bytes), seconds,
              seconds > 0 ? static_cast<double>(f.done) / seconds : 0.0, f.firstError.empty() ? "" : " first_error=",
              f.firstError.c_str());
  std::fflush(stdout);
}

// Opens every connection (a burst at a time, so the listener's backlog is not overrun), waits
// until all are established, then lets all of them send and check their bytes at once.
int runConcurrent(uint16_t port, uint64_t count, uint64_t bytes, bool tls) {
  raiseDescriptorLimit();
  Load load(port, bytes, tls);
  const auto start = Clock::now();
  std::vector<Client*> ended;
  auto keep = [&](Client* c) { ended.push_back(c); };
  constexpr uint64_t kBurst = 512;
  for (uint64_t next = 0; next < count;) {
    // With a count of 1300 the bursts are 512, 512 and 276, each fully established or failed
    // before the next begins.
    for (uint64_t i = 0; i < kBurst && next < count; ++i, ++next) load.open(static_cast<uint32_t>(next));
    load.run(true, keep, 120);
  }
  const double setup = secondsSince(start);
  // Taken before go, which empties the list.
  const uint64_t established = load.readyCount();
  load.go();
  load.run(false, keep, 300);
  // Closing only now keeps finished connections open while the others still transfer.
  for (Client* c : ended) load.close(c);
  Figures& f = load.figures();
  std::printf("established=%llu setup_seconds=%.2f ", static_cast<unsigned long long>(established), setup);
  printFigures("concurrent", count, f, secondsSince(start));
  return f.done == count && f.failed == 0 ? 0 : 1;
}

int runSequential(uint16_t port, uint64_t count, uint64_t bytes, bool tls, uint64_t parallel) {
  raiseDescriptorLimit();
  Load load(port, bytes, tls);
  const auto start = Clock::now();
  uint64_t next = 0;
  for (; next < parallel && next < count; ++next) load.open(static_cast<uint32_t>(next));
  load.run(
      false,
      [&](Client* c) {
        // Closes before opening the next, so no more than `parallel` connections are open at a
        // time.
        load.close(c);
        if (next < count) load.open(static_cast<uint32_t>(next++));
      },
      3600);
  Figures& f = load.figures();
  printFigures("sequential", count, f, secondsSince(start));
  return f.done == count && f.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes without MSG_NOSIGNAL
  std::vector<std::string> args(argv + 1, argv + argc);
  bool tls = false;
  uint64_t parallel = 1;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tls") {
      tls = true;
    } else if (args[i] == "--parallel" && i + 1 < args.size()) {
      // A trailing --parallel without a number is taken as a positional argument instead, and the
      // wrong count then leads to the usage text.
      parallel = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() == 2 && positional[0] == "echo") return runEcho(positional[1].c_str());
  if (positional.size() == 4) {
    const auto port = static_cast<uint16_t>(std::strtoul(positional[1].c_str(), nullptr, 10));
    const uint64_t count = std::strtoull(positional[2].c_str(), nullptr, 10);
    const uint64_t bytes = std::strtoull(positional[3].c_str(), nullptr, 10);
    if (positional[0] == "concurrent") return runConcurrent(port, count, bytes, tls);
    // With 0, also the result of an unreadable number, no first connection would be opened and the
    // run would end at once; 1 is used instead.
    if (positional[0] == "sequential") return runSequential(port, count, bytes, tls, parallel ? parallel : 1);
  }
  std::fprintf(stderr,
               "usage: qm_stress echo PORTFILE | concurrent|sequential PORT COUNT BYTES [--tls] [--parallel N]\n");
  return 2;
}
