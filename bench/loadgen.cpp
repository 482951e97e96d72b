// Benchmark load generator: bulk, handshake, latency and idle loads over plain TCP or TLS,
// with every answer checked byte for byte and the negotiated TLS counted; prints JSON.
// Bulk moves bytes both ways through the backend's echo, or one way only (the backend's sink
// or source, see benchio.h). With --resume each client offers the ticket of its previous
// connection, and full and resumed handshakes are counted apart.
// Failures are counted by the phase they happened in (connect, handshake, exchange), and the
// handshake mode can keep a timeline of what completed and failed, by the monotonic clock, so
// that a driver can line it up with events of its own (a reload of the tunnel).
// With --proxy-v2 each connection starts with a PROXY protocol v2 header carrying its own
// addresses, sent at the connect and before the TLS handshake, as a load balancer in front
// of the tunnel would; with --segments the handshake mode also reports what each connection
// cost on the wire (its TCP data segments each way) and how long its set-up took.
// The kernel's tcp_info: glibc's copy lacks the data segment counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "benchio.h"

namespace {

using bench::Io;

enum class Mode { Bulk, Handshake, Latency, Idle };
// Bulk: both ways through the echo, client to backend only, backend to client only.
enum class Direction { Both, Up, Down };

struct Options {
  Mode mode = Mode::Handshake;
  std::vector<bench::Endpoint> targets;  // new connections go to each in turn
  bool tls = false;
  bench::TlsSettings settings;
  std::string expect;  // required negotiated label, e.g. "TLSv1.3 TLS_AES_128_GCM_SHA256"
  int conns = 8;
  int threads = 1;
  int procs = 1;  // worker processes; each runs one thread
  double seconds = 1;
  long count = 0;  // handshake mode: stop after this many (0: run for the time)
  int size = 64;   // request size of handshake and latency modes
  double timelineStep = 0;  // seconds per timeline bucket; 0: no timeline
  bool untilEof = false;    // end (as at the deadline) once standard input (a pipe) ends
  double pauseSeconds = 0;  // latency mode: each connection's pause between two exchanges
  long exchanges = 0;       // latency mode: each connection's exchanges (0: run for the time)
  Direction direction = Direction::Both;
  bool resume = false;  // offer each client's previous session (ticket) on its next connection
  bool proxyV2 = false;  // a PROXY v2 header before anything else on each connection
  bool segments = false;  // handshake mode: count data segments and set-up time per connection
};

using bench::patternAt;
constexpr size_t kChunk = bench::kPatternSpan;  // largest read or write
constexpr size_t kRecord = 16384;               // the size of each write

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// One timeline bucket: connections that completed their exchange and that failed in it, and
// the longest of the completed ones from the connect to the answer.
struct Bucket {
  uint32_t done = 0, failed = 0;
  float slowestMs = 0;
};

struct Totals {
  uint64_t sent = 0, received = 0, handshakes = 0, exchanges = 0;
  uint64_t errors = 0, mismatches = 0, wrongTls = 0;
  uint64_t firstMismatch = 0;  // stream offset of the first wrong byte
  // attempted: connections begun. errors split by phase: refused (no TCP connection),
  // handshake failures, and failures once the handshake was done.
  uint64_t attempted = 0, refused = 0, failedHandshake = 0, failedExchange = 0;
  // offered: connections that offered a session; resumed: handshakes the server resumed;
  // tickets: sessions (tickets) the servers sent.
  uint64_t offered = 0, resumed = 0, tickets = 0;
  double slowestMs = 0;  // longest connection from its connect to its answer (handshake mode)
  // --segments: over the connections that completed, TCP data segments each way (TCP_INFO at
  // the close) and the time from the connect to the end of the handshake.
  uint64_t segsOut = 0, segsIn = 0, counted = 0;
  double setupSeconds = 0;
  std::map<std::string, uint64_t> tls;
  std::map<int64_t, Bucket> timeline;  // by floor(monotonic seconds / step)
  std::vector<float> latencyUs;
  double firstStart = 0, lastEnd = 0;
};

enum class State { Connecting, Handshaking, Active, Idle, Closed };
// One-way bulk after the deadline: the last write completed, our end of stream sent, then
// the other side's end awaited (Up); the stop byte sent, then the rest read to the end (Down).
enum class Ending { No, Flush, Close, AwaitEnd };

struct Slot {
  bench::Socket sock;
  State state = State::Closed;
  uint64_t sent = 0, received = 0;  // stream offsets of this connection
  uint64_t goal = 0;                // end of the answer awaited, 0 between exchanges
  double started = 0;               // of the pending exchange (latency)
  double opened = 0;                // when its connect began
  double handshaken = 0;            // when its handshake completed
  double resumeAt = 0;              // latency mode with a pause: when the next request goes
  size_t pendingWant = 0;  // a write that would block is retried with the same length
  double moved = 0;        // when a byte last went either way (bulk mode)
  Ending ending = Ending::No;
  long exchanges = 0;  // of this connection (latency mode)
  // The client's own, across its connections: the session (ticket) the server gave it last,
  // and how many it was given on the current connection.
  Session session;
  uint64_t tickets = 0;
};

// Called by OpenSSL for each session a server sends (in TLS 1.3 after the handshake, one per
// ticket): the newest is what the client offers next.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* s = static_cast<Slot*>(SSL_get_app_data(ssl));
  if (!s) return 0;
  s->session.reset(session);
  s->tickets++;
  return 1;  // the slot owns it now
}

// One epoll loop driving a share of the connections.
class Worker {
 public:
  // first: the run's number of this worker's first connection, for the hang guard's lines.
  Worker(const Options& opt, SSL_CTX* ctx, int conns, int first = 0)
      : opt_(opt), ctx_(ctx), slots_(conns), first_(first) {}

  void run(double deadline) {
    deadline_ = deadline;
    // Every process of the load generator watches the same standard input: its end reaches all.
    if (opt_.untilEof) poller_.add(STDIN_FILENO, &stdinTag_, EPOLLIN | EPOLLRDHUP);
    for (auto& s : slots_) open(s);
    loop([this] { return active_ == 0 && resting_.empty(); });
  }

  // Idle mode: opens n more connections, each checked by one exchange, and leaves them open.
  void openIdle(int n) {
    // The condition passed to loop also does the opening: before each wait it tops up to 256
    // connections in progress. A slot whose connect fails at once is passed over and counted as an
    // error.
    size_t next = slots_.size();
    slots_.resize(next + size_t(n));  // a deque: the registered slots stay where they are
    loop([&] {
      while (next < slots_.size() && active_ < 256) open(slots_[next++]);
      return next == slots_.size() && active_ == 0;
    });
  }

  Totals& totals() { return t_; }

 private:
  template <typename Done>
  void loop(Done done) {
    std::vector<void*> ready;
    char buf[kChunk];
    while (!done()) {
      poller_.wait(ready, resting_.empty() ? 20 : 2);
      for (void* tag : ready) {
        if (tag == &stdinTag_) {
          watchStdin(buf);
          continue;
        }
        Slot& s = *static_cast<Slot*>(tag);
        uint64_t before = s.sent + s.received;
        step(s, buf);
        if (opt_.mode == Mode::Bulk && s.sent + s.received != before) s.moved = bench::nowSeconds();
      }
      if (!resting_.empty()) wake(buf);
      if (opt_.mode == Mode::Bulk && bench::nowSeconds() > deadline_ + 10) giveUp();
    }
  }

  // The hang guard of bulk mode: every stream still open 10 s after the deadline is counted as
  // failed, and told on standard error with its phase and how far each way got, so that a
  // stall (bytes still moving one way while the other waits) shows.
  void giveUp() {
    double now = bench::nowSeconds();
    for (size_t i = 0; i < slots_.size(); i++) {
      Slot& s = slots_[i];
      if (s.state == State::Closed) continue;
      fprintf(stderr, "loadgen: stream %zu unfinished %.1f s after the deadline: %s; sent %llu, received %llu; "
              "last byte %.1f s ago\n", first_ + i, now - deadline_, phase(s),
              (unsigned long long)s.sent, (unsigned long long)s.received, s.moved ? now - s.moved : now - s.opened);
      fail(s);
    }
    fflush(stderr);
  }

  const char* phase(const Slot& s) const {
    if (s.state == State::Connecting) return "connecting";
    if (s.state == State::Handshaking) return "in its handshake";
    switch (opt_.direction) {
      case Direction::Both:
        return "its last bytes sent, awaiting their echo";
      case Direction::Up:
        if (s.ending == Ending::No) return "sending";
        return s.ending == Ending::Close ? "ending its stream" : "its end sent, awaiting the backend's";
      case Direction::Down:
        if (s.ending == Ending::No) return "reading";
        return s.ending == Ending::Flush ? "stop byte due" : "stop byte sent, reading to the end";
    }
    return "";
  }

  void watchStdin(char* buf) {
    ssize_t n = ::read(STDIN_FILENO, buf, kChunk);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
    poller_.remove(STDIN_FILENO);
    deadline_ = std::min(deadline_, bench::nowSeconds());
  }

  Bucket& bucket(double when) {
    return t_.timeline[int64_t(std::floor(when / opt_.timelineStep))];
  }

  bool mayStart() const {
    if (opt_.mode == Mode::Idle) return true;
    // Counts connections in progress as well, so the limit is not overshot: with a count of 100,
    // 90 done, 2 failed and 8 active, nothing new starts. The totals are those of this worker.
    if (opt_.count && t_.handshakes + t_.errors + active_ >= uint64_t(opt_.count)) return false;
    // The error limit ends a run whose connections keep failing, since handshake mode replaces
    // each failed one.
    return bench::nowSeconds() < deadline_ && t_.errors < 1000;
  }

  void open(Slot& s) {
    if (!mayStart()) return;
    const bench::Endpoint& target = opt_.targets[nextTarget_++ % opt_.targets.size()];
    double now = bench::nowSeconds();
    t_.attempted++;
    int fd = bench::connectStart(target);
    if (fd < 0) {
      t_.errors++;
      t_.refused++;
      if (opt_.timelineStep > 0) bucket(now).failed++;
      // The slot tries again shortly rather than being lost to the load, and without spinning.
      if (opt_.mode == Mode::Handshake) {
        s.resumeAt = now + 0.001;
        resting_.push_back(&s);
      }
      return;
    }
    Session keep = std::move(s.session);
    s = Slot{};
    s.session = std::move(keep);
    s.opened = now;
    s.sock = bench::Socket(fd);
    if (opt_.tls) {
      s.sock.attachSsl(ctx_, false);
      SSL_set_app_data(s.sock.ssl(), &s);
      if (opt_.resume && s.session) {
        SSL_set_session(s.sock.ssl(), s.session.get());
        t_.offered++;
      }
    }
    s.state = State::Connecting;
    active_++;
    if (t_.firstStart == 0) t_.firstStart = now;
    poller_.add(fd, &s, EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP);
  }

  void close(Slot& s, bool ok) {
    poller_.remove(s.sock.fd());
    if (ok && s.sock.ssl()) SSL_shutdown(s.sock.ssl());  // our close_notify; no wait for theirs
    t_.tickets += s.tickets;
    s.tickets = 0;
    s.sock.close();
    if (s.state != State::Idle) active_--;
    s.state = State::Closed;
    t_.lastEnd = bench::nowSeconds();
  }

  void fail(Slot& s) {
    t_.errors++;
    if (s.state == State::Connecting)
      t_.refused++;
    else if (s.state == State::Handshaking)
      t_.failedHandshake++;
    else
      t_.failedExchange++;
    if (opt_.timelineStep > 0) bucket(bench::nowSeconds()).failed++;
    close(s, false);
    if (opt_.mode == Mode::Handshake) open(s);
  }

  // The connections whose pause is over: in latency mode they send their next request, in
  // handshake mode a connect refused at once is tried again.
  void wake(char* buf) {
    double now = bench::nowSeconds();
    std::vector<Slot*> due;
    std::erase_if(resting_, [&](Slot* s) {
      if (s->resumeAt > now) return false;
      due.push_back(s);
      return true;
    });
    for (Slot* s : due) {
      s->resumeAt = 0;
      s->started = now;
      if (s->state == State::Closed)
        open(*s);
      else if (now >= deadline_)
        close(*s, true);
      else
        exchange(*s, buf);
    }
  }

  void step(Slot& s, char* buf) {
    if (s.resumeAt > 0) return;  // resting: nothing is due from the other side
    if (s.state == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) return fail(s);
      if (opt_.proxyV2 && !sendProxyHeader(s)) return fail(s);
      s.state = State::Handshaking;
    }
    if (s.state == State::Handshaking) {
      Io r = bench::handshake(s.sock);
      if (r == Io::Again) return;
      if (r != Io::Done) return fail(s);
      std::string label = bench::tlsLabel(s.sock.ssl());
      t_.tls[label]++;
      // A resumed handshake is labelled as such; the protocol, cipher and group must still be
      // the expected ones.
      bool resumed = s.sock.ssl() && SSL_session_reused(s.sock.ssl());
      if (resumed) {
        t_.resumed++;
        label.resize(label.size() - strlen(" resumed"));
      }
      if (!opt_.expect.empty() && label != opt_.expect) t_.wrongTls++;
      s.state = State::Active;
      s.started = s.handshaken = bench::nowSeconds();
    }
    if (s.state != State::Active) return;
    if (opt_.mode != Mode::Bulk) return exchange(s, buf);
    if (opt_.direction == Direction::Up) return upload(s, buf);
    if (opt_.direction == Direction::Down) return download(s, buf);
    bulk(s, buf);
  }

  // The 28 bytes of a PROXY v2 header for TCP over IPv4 with this socket's own addresses
  // (source: ours, destination: the tunnel's). MSG_MORE holds them for the first write that
  // follows, the ClientHello, so both leave in one segment: the header costs no round trip
  // and no packet of its own. A fresh socket always has room for them, so a short write is
  // a failure.
  bool sendProxyHeader(Slot& s) {
    sockaddr_in self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (getsockname(s.sock.fd(), reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
        getpeername(s.sock.fd(), reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        self.sin_family != AF_INET)
      return false;
    static const unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    unsigned char h[28];
    memcpy(h, kSignature, 12);
    h[12] = 0x21;  // version 2, PROXY
    h[13] = 0x11;  // TCP over IPv4
    h[14] = 0;
    h[15] = 12;  // the address block that follows
    memcpy(h + 16, &self.sin_addr, 4);  // both already in network order
    memcpy(h + 20, &peer.sin_addr, 4);
    memcpy(h + 24, &self.sin_port, 2);
    memcpy(h + 26, &peer.sin_port, 2);
    int more = opt_.tls ? MSG_MORE : 0;  // a plain client's request follows only later
    return ::send(s.sock.fd(), h, sizeof h, MSG_NOSIGNAL | more) == ssize_t(sizeof h);
  }

  // --segments: the connection's data segments each way and its set-up time, read before the
  // close (the close's own segments are not in them, and are the same with or without a header).
  void countSegments(Slot& s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(s.sock.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
    t_.segsOut += info.tcpi_data_segs_out;
    t_.segsIn += info.tcpi_data_segs_in;
    t_.setupSeconds += s.handshaken - s.opened;
    t_.counted++;
  }

  // Reads what is there and checks it against the pattern; false when the connection ended.
  bool drain(Slot& s, char* buf, uint64_t limit) {
    while (s.received < limit) {
      size_t n = 0;
      // Never asks for bytes beyond limit, so the answer to one request is not mixed with later
      // data.
      Io r = bench::readSome(s.sock, buf, std::min<uint64_t>(kChunk, limit - s.received), n);
      if (r == Io::Again) return true;
      // An end of stream before limit is a failure too, since bytes are still owed.
      if (r != Io::Done) return false;
      // Must run before received moves on, as that is the offset of buf[0]. A wrong chunk is
      // recorded and reading continues.
      if (memcmp(buf, patternAt(s.received), n) != 0) noteMismatch(s, buf, n);
      s.received += n;
      t_.received += n;
    }
    return true;
  }

  void noteMismatch(const Slot& s, const char* buf, size_t n) {
    const char* want = patternAt(s.received);
    size_t i = 0;
    while (i < n && buf[i] == want[i]) i++;
    // Counts chunks with a difference, not bytes, and keeps the offset of the first. If received
    // is 1000 and the third byte is wrong, i is 2 and the offset 1002.
    if (t_.mismatches++ == 0) t_.firstMismatch = s.received + i;
  }

  // One write; one that would block is retried later with the same length, since OpenSSL
  // holds the record it has built (and would send it at the close, uncounted).
  Io writeOnce(Slot& s, const char* data, size_t want) {
    if (s.pendingWant) want = s.pendingWant;
    size_t n = 0;
    Io r = bench::writeSome(s.sock, data, want, n);
    s.pendingWant = r == Io::Again ? want : 0;
    if (r == Io::Done) {
      s.sent += n;
      t_.sent += n;
    }
    return r;
  }

  bool push(Slot& s, uint64_t limit) {
    while (s.sent < limit || s.pendingWant) {
      Io r = writeOnce(s, patternAt(s.sent), std::min<uint64_t>(kRecord, limit - s.sent));
      if (r == Io::Again) return true;
      if (r != Io::Done) return false;
    }
    return true;
  }

  // Client to backend only: the sink's header, then the pattern until the deadline, then our
  // end of stream and the wait for theirs, which the backend sends once it has read all.
  void upload(Slot& s, char* buf) {
    while (s.ending == Ending::No) {
      if (bench::nowSeconds() >= deadline_ && !s.pendingWant) {
        s.ending = Ending::Close;
        break;
      }
      const char* data = s.sent == 0 ? &bench::kSinkHeader : patternAt(s.sent - 1);
      Io r = writeOnce(s, data, s.sent == 0 ? 1 : kRecord);
      if (r == Io::Again) return;
      if (r != Io::Done) return fail(s);
    }
    if (s.ending == Ending::Close) {
      if (s.sock.ssl()) {
        int rc = SSL_shutdown(s.sock.ssl());
        if (rc < 0) {
          int err = SSL_get_error(s.sock.ssl(), rc);
          if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return;
          return fail(s);
        }
      }
      ::shutdown(s.sock.fd(), SHUT_WR);
      s.ending = Ending::AwaitEnd;
    }
    for (;;) {  // nothing comes back but the end
      size_t n = 0;
      Io r = bench::readSome(s.sock, buf, kChunk, n);
      if (r == Io::Again) return;
      if (r == Io::Eof) return close(s, false);
      if (r != Io::Done) return fail(s);
      if (t_.mismatches++ == 0) t_.firstMismatch = s.received;
      s.received += n;
      t_.received += n;
    }
  }

  // Backend to client only: the source's header, the pattern read and checked until the
  // deadline, then the stop byte and the rest read to the end of the stream.
  void download(Slot& s, char* buf) {
    for (;;) {
      if (s.sent == 0 || (s.ending == Ending::Flush) || s.pendingWant) {
        Io r = writeOnce(s, s.sent == 0 ? &bench::kSourceHeader : &bench::kStopByte, 1);
        if (r == Io::Again) return;
        if (r != Io::Done) return fail(s);
        if (s.ending == Ending::Flush) s.ending = Ending::AwaitEnd;
      }
      size_t n = 0;
      Io r = bench::readSome(s.sock, buf, kChunk, n);
      if (r == Io::Eof && s.ending == Ending::AwaitEnd) return close(s, true);
      if (r == Io::Again) {
        if (s.ending != Ending::No || bench::nowSeconds() < deadline_) return;
      } else if (r != Io::Done) {
        return fail(s);
      } else {
        if (memcmp(buf, patternAt(s.received), n) != 0) noteMismatch(s, buf, n);
        s.received += n;
        t_.received += n;
      }
      if (s.ending == Ending::No && bench::nowSeconds() >= deadline_) s.ending = Ending::Flush;
    }
  }

  void bulk(Slot& s, char* buf) {
    for (;;) {
      bool writing = bench::nowSeconds() < deadline_;
      uint64_t before = s.sent + s.received;
      // Keep at most 4 MiB in flight so the echo never stalls on our own reading.
      uint64_t limit = writing ? s.received + (4u << 20) : s.sent;
      if (!push(s, limit) || !drain(s, buf, s.sent)) return fail(s);
      if (!writing && s.received == s.sent) return close(s, true);
      // Leaves only after a pass that moved no byte. Reading may have made room to send and the
      // other way round, and an edge-triggered event would not come again for that.
      if (s.sent + s.received == before) return;
    }
  }

  // One request and its echoed answer; what follows depends on the mode.
  void exchange(Slot& s, char* buf) {
    for (;;) {
      if (s.goal == 0) s.goal = s.received + uint64_t(opt_.size);
      if (!push(s, s.goal) || !drain(s, buf, s.goal)) return fail(s);
      if (s.received < s.goal) return;
      s.goal = 0;
      t_.exchanges++;
      if (opt_.mode == Mode::Latency) {
        double now = bench::nowSeconds();
        t_.latencyUs.push_back(float((now - s.started) * 1e6));
        s.started = now;
        s.exchanges++;
        if (opt_.exchanges ? s.exchanges >= opt_.exchanges : now >= deadline_)
          return close(s, true);
        if (opt_.pauseSeconds > 0) {
          s.resumeAt = now + opt_.pauseSeconds;
          resting_.push_back(&s);
          return;
        }
        continue;
      }
      t_.handshakes++;
      if (opt_.mode == Mode::Handshake) {
        if (opt_.segments) countSegments(s);
        double now = bench::nowSeconds(), ms = (now - s.opened) * 1e3;
        t_.slowestMs = std::max(t_.slowestMs, ms);
        if (opt_.timelineStep > 0) {
          Bucket& b = bucket(now);
          b.done++;
          b.slowestMs = std::max(b.slowestMs, float(ms));
        }
      }
      if (opt_.mode == Mode::Idle) {
        s.state = State::Idle;
        active_--;
        return;
      }
      close(s, true);
      return open(s);
    }
  }

  const Options& opt_;
  SSL_CTX* ctx_;
  std::deque<Slot> slots_;
  bench::Poller poller_;
  Totals t_;
  long active_ = 0;
  double deadline_ = 0;
  size_t nextTarget_ = 0;
  size_t first_;
  std::vector<Slot*> resting_;  // latency mode: connections in their pause
  char stdinTag_ = 0;  // the poller's tag of standard input
};

// Nearest rank in a sorted vector: with 5 samples, p = 50 gives ceil(2.5) - 1 = 2, the middle one.
// Without samples the result is 0.
double percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t i = size_t(std::ceil(p / 100.0 * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// "timeline":{"step_ms":S,"first":I,"done":[...],"failed":[...],"slowest_ms":[...]}: bucket
// first covers [I*S, (I+1)*S) ms of the monotonic clock, and the ones after it follow on.
std::string timelineJson(const Options& opt, const Totals& t) {
  if (opt.timelineStep <= 0 || t.timeline.empty()) return "";
  int64_t first = t.timeline.begin()->first, last = t.timeline.rbegin()->first;
  std::string done, failed, slowest;
  char num[32];
  for (int64_t i = first; i <= last; i++) {
    auto it = t.timeline.find(i);
    Bucket b = it == t.timeline.end() ? Bucket{} : it->second;
    const char* sep = i == first ? "" : ",";
    done += sep + std::to_string(b.done);
    failed += sep + std::to_string(b.failed);
    snprintf(num, sizeof num, "%s%.2f", sep, double(b.slowestMs));
    slowest += num;
  }
  snprintf(num, sizeof num, "%.3f", opt.timelineStep * 1e3);
  return std::string(",\"timeline\":{\"step_ms\":") + num + ",\"first\":" + std::to_string(first) +
         ",\"done\":[" + done + "],\"failed\":[" + failed + "],\"slowest_ms\":[" + slowest + "]}";
}

void report(const Options& opt, Totals& t, double elapsed) {
  // What came back is what went out, except in one-way bulk: nothing comes back from the
  // sink, and the source's bytes are checked against the pattern (and the backend's count).
  bool balanced = opt.mode != Mode::Bulk || opt.direction == Direction::Both
                      ? t.sent == t.received
                      : opt.direction == Direction::Up ? t.received == 0 : t.received > 0;
  bool ok = t.errors == 0 && t.mismatches == 0 && t.wrongTls == 0 && balanced &&
            (opt.mode == Mode::Bulk ? t.sent > 0 : t.exchanges > 0);
  std::sort(t.latencyUs.begin(), t.latencyUs.end());
  printf("{\"ok\":%s,\"seconds\":%.6f,\"conns\":%d,\"sent\":%llu,\"received\":%llu,"
         "\"handshakes\":%llu,\"exchanges\":%llu,\"errors\":%llu,\"mismatches\":%llu,"
         "\"first_mismatch\":%llu,\"wrong_tls\":%llu,\"attempted\":%llu,\"refused\":%llu,"
         "\"failed_handshake\":%llu,\"failed_exchange\":%llu,\"slowest_ms\":%.2f,"
         "\"start\":%.6f,\"end\":%.6f,\"offered\":%llu,\"resumed\":%llu,\"tickets\":%llu,"
         "\"tls\":%s,\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"counted\":%llu,"
         "\"data_segs_out\":%llu,\"data_segs_in\":%llu,\"setup_us\":%.1f%s}\n",
         ok ? "true" : "false", elapsed, opt.conns, (unsigned long long)t.sent,
         (unsigned long long)t.received, (unsigned long long)t.handshakes,
         (unsigned long long)t.exchanges, (unsigned long long)t.errors,
         (unsigned long long)t.mismatches, (unsigned long long)t.firstMismatch,
         (unsigned long long)t.wrongTls, (unsigned long long)t.attempted,
         (unsigned long long)t.refused, (unsigned long long)t.failedHandshake,
         (unsigned long long)t.failedExchange, t.slowestMs, t.firstStart, t.lastEnd,
         (unsigned long long)t.offered, (unsigned long long)t.resumed,
         (unsigned long long)t.tickets, bench::countsJson(t.tls).c_str(),
         percentile(t.latencyUs, 50), percentile(t.latencyUs, 99),
         percentile(t.latencyUs, 99.9), (unsigned long long)t.counted,
         (unsigned long long)t.segsOut, (unsigned long long)t.segsIn,
         t.counted ? t.setupSeconds / double(t.counted) * 1e6 : 0.0, timelineJson(opt, t).c_str());
  fflush(stdout);
}

void merge(Totals& into, Totals& from) {
  into.sent += from.sent;
  into.received += from.received;
  into.handshakes += from.handshakes;
  into.exchanges += from.exchanges;
  into.errors += from.errors;
  if (from.mismatches && (!into.mismatches || from.firstMismatch < into.firstMismatch))
    into.firstMismatch = from.firstMismatch;
  into.mismatches += from.mismatches;
  into.wrongTls += from.wrongTls;
  into.attempted += from.attempted;
  into.refused += from.refused;
  into.failedHandshake += from.failedHandshake;
  into.failedExchange += from.failedExchange;
  into.offered += from.offered;
  into.resumed += from.resumed;
  into.tickets += from.tickets;
  into.segsOut += from.segsOut;
  into.segsIn += from.segsIn;
  into.counted += from.counted;
  into.setupSeconds += from.setupSeconds;
  into.slowestMs = std::max(into.slowestMs, from.slowestMs);
  for (const auto& [k, v] : from.tls) into.tls[k] += v;
  for (const auto& [i, b] : from.timeline) {
    Bucket& to = into.timeline[i];
    to.done += b.done;
    to.failed += b.failed;
    to.slowestMs = std::max(to.slowestMs, b.slowestMs);
  }
  into.latencyUs.insert(into.latencyUs.end(), from.latencyUs.begin(), from.latencyUs.end());
  if (from.firstStart && (!into.firstStart || from.firstStart < into.firstStart))
    into.firstStart = from.firstStart;
  into.lastEnd = std::max(into.lastEnd, from.lastEnd);
}

// Totals travel from a worker process to its parent as text: a line of numbers, a line per
// TLS label ("count label"), an empty line, a line per timeline bucket ("index done failed
// slowest"), an empty line, then the raw latency samples.
std::string encode(const Totals& t) {
  char head[768];
  snprintf(head, sizeof head,
           "%llu %llu %llu %llu %llu %llu %llu %llu %.9f %.9f %zu %llu %llu %llu %llu %.6f %llu "
           "%llu %llu %llu %llu %llu %.9f\n",
           (unsigned long long)t.sent, (unsigned long long)t.received,
           (unsigned long long)t.handshakes, (unsigned long long)t.exchanges,
           (unsigned long long)t.errors, (unsigned long long)t.mismatches,
           (unsigned long long)t.wrongTls, (unsigned long long)t.firstMismatch, t.firstStart,
           t.lastEnd, t.latencyUs.size(), (unsigned long long)t.attempted,
           (unsigned long long)t.refused, (unsigned long long)t.failedHandshake,
           (unsigned long long)t.failedExchange, t.slowestMs, (unsigned long long)t.offered,
           (unsigned long long)t.resumed, (unsigned long long)t.tickets,
           (unsigned long long)t.segsOut, (unsigned long long)t.segsIn,
           (unsigned long long)t.counted, t.setupSeconds);
  std::string out = head;
  for (const auto& [k, v] : t.tls) out += std::to_string(v) + " " + k + "\n";
  out += "\n";
  for (const auto& [i, b] : t.timeline) {
    char line[96];
    snprintf(line, sizeof line, "%lld %u %u %.6f\n", (long long)i, b.done, b.failed,
             double(b.slowestMs));
    out += line;
  }
  out += "\n";
  out.append(reinterpret_cast<const char*>(t.latencyUs.data()), t.latencyUs.size() * sizeof(float));
  return out;
}

Totals decode(const std::string& in) {
  Totals t;
  unsigned long long v[18] = {};
  size_t samples = 0;
  if (sscanf(in.c_str(),
             "%llu %llu %llu %llu %llu %llu %llu %llu %lf %lf %zu %llu %llu %llu %llu %lf %llu "
             "%llu %llu %llu %llu %llu %lf",
             &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &t.firstStart, &t.lastEnd,
             &samples, &v[8], &v[9], &v[10], &v[11], &t.slowestMs, &v[12], &v[13], &v[14],
             &v[15], &v[16], &v[17], &t.setupSeconds) != 23)
    bench::die("loadgen: a worker process sent no report");
  t.sent = v[0], t.received = v[1], t.handshakes = v[2], t.exchanges = v[3];
  t.errors = v[4], t.mismatches = v[5], t.wrongTls = v[6], t.firstMismatch = v[7];
  t.attempted = v[8], t.refused = v[9], t.failedHandshake = v[10], t.failedExchange = v[11];
  t.offered = v[12], t.resumed = v[13], t.tickets = v[14];
  t.segsOut = v[15], t.segsIn = v[16], t.counted = v[17];
  size_t pos = in.find('\n') + 1;
  for (size_t end; (end = in.find('\n', pos)) != pos && end != std::string::npos; pos = end + 1) {
    std::string line = in.substr(pos, end - pos);
    size_t blank = line.find(' ');
    t.tls[line.substr(blank + 1)] += strtoull(line.c_str(), nullptr, 10);
  }
  pos++;
  for (size_t end; (end = in.find('\n', pos)) != pos && end != std::string::npos; pos = end + 1) {
    long long i = 0;
    Bucket b;
    double slowest = 0;
    if (sscanf(in.c_str() + pos, "%lld %u %u %lf", &i, &b.done, &b.failed, &slowest) != 4)
      bench::die("loadgen: a bad timeline in a worker report");
    b.slowestMs = float(slowest);
    t.timeline[i] = b;
  }
  pos++;
  if (in.size() - pos != samples * sizeof(float)) bench::die("loadgen: short worker report");
  t.latencyUs.resize(samples);
  memcpy(t.latencyUs.data(), in.data() + pos, samples * sizeof(float));
  return t;
}

// The first conns % parts shares get one more: 10 connections in 4 parts give 3, 3, 2, 2.
int share(const Options& opt, int parts, int i) { return opt.conns / parts + (i < opt.conns % parts); }

// The number of the first connection of part i.
int firstOf(const Options& opt, int parts, int i) { return opt.conns / parts * i + std::min(i, opt.conns % parts); }

// Worker processes instead of threads: OpenSSL 3.0's client handshakes contend on its global
// locks, which would make the load generator, not the tunnel, the limit.
Totals runProcesses(const Options& opt, SSL_CTX* ctx, int procs, double deadline) {
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < procs; i++) {
    int fds[2];
    if (pipe(fds) != 0) bench::die("pipe: %s", strerror(errno));
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) bench::die("fork: %s", strerror(errno));
    if (pid == 0) {
      close(fds[0]);
      Worker w(opt, ctx, share(opt, procs, i), firstOf(opt, procs, i));
      w.run(deadline);
      std::string out = encode(w.totals());
      for (size_t done = 0; done < out.size();) {
        ssize_t n = write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) _exit(1);
        done += size_t(n);
      }
      _exit(0);
    }
    close(fds[1]);
    kids.emplace_back(pid, fds[0]);
  }
  Totals all;
  for (auto [pid, fd] : kids) {
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, size_t(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    Totals t = decode(in);
    merge(all, t);
  }
  return all;
}

void runTimed(const Options& opt, SSL_CTX* ctx) {
  double deadline = bench::nowSeconds() + (opt.count || opt.exchanges ? 3600 : opt.seconds);
  int procs = std::max(1, std::min(opt.procs, opt.conns));
  if (procs > 1) {
    Totals all = runProcesses(opt, ctx, procs, deadline);
    report(opt, all, all.lastEnd - all.firstStart);
    return;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  int threads = std::max(1, std::min(opt.threads, opt.conns));
  for (int i = 0; i < threads; i++)
    workers.push_back(std::make_unique<Worker>(opt, ctx, share(opt, threads, i), firstOf(opt, threads, i)));
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w, deadline] { w->run(deadline); });
  for (auto& t : running) t.join();
  Totals all;
  for (auto& w : workers) merge(all, w->totals());
  report(opt, all, all.lastEnd - all.firstStart);
}

// Idle mode talks to the driver: each "open N" line on standard input opens N more
// connections and answers with the JSON report; end of input closes everything.
void runIdle(const Options& opt, SSL_CTX* ctx) {
  // Starts without connections and lives across commands, so they stay open until this function
  // returns.
  Worker w(opt, ctx, 0);
  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    int n = 0;
    if (sscanf(line, "open %d", &n) != 1) break;
    w.openIdle(n);
    // The numbers are cumulative over all commands so far. openIdle returns only when its new
    // connections are settled, so the report includes them.
    report(opt, w.totals(), bench::nowSeconds() - w.totals().firstStart);
  }
}

Mode parseMode(const std::string& m) {
  if (m == "bulk") return Mode::Bulk;
  if (m == "handshake") return Mode::Handshake;
  if (m == "latency") return Mode::Latency;
  if (m == "idle") return Mode::Idle;
  bench::die("unknown mode %s", m.c_str());
}

Direction parseDirection(const std::string& d) {
  if (d == "both") return Direction::Both;
  if (d == "up") return Direction::Up;
  if (d == "down") return Direction::Down;
  bench::die("unknown direction %s (both, up or down)", d.c_str());
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) bench::die("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--mode") o.mode = parseMode(next());
    else if (a == "--connect") o.targets.push_back(bench::parseEndpoint(next()));
    else if (a == "--tls") o.tls = true;
    else if (a == "--cert") o.settings.cert = next();
    else if (a == "--key") o.settings.key = next();
    else if (a == "--version") o.settings.version = next();
    else if (a == "--ciphers") o.settings.ciphers = next();
    else if (a == "--suites") o.settings.suites = next();
    else if (a == "--groups") o.settings.groups = next();
    else if (a == "--expect") o.expect = next();
    else if (a == "--verify-ca") o.settings.serverCa = next();
    else if (a == "--conns") o.conns = atoi(next().c_str());
    else if (a == "--threads") o.threads = atoi(next().c_str());
    else if (a == "--procs") o.procs = atoi(next().c_str());
    else if (a == "--seconds") o.seconds = atof(next().c_str());
    else if (a == "--count") o.count = atol(next().c_str());
    else if (a == "--size") o.size = atoi(next().c_str());
    else if (a == "--timeline-ms") o.timelineStep = atof(next().c_str()) / 1e3;
    else if (a == "--until-eof") o.untilEof = true;
    else if (a == "--pause-ms") o.pauseSeconds = atof(next().c_str()) / 1e3;
    else if (a == "--exchanges") o.exchanges = atol(next().c_str());
    else if (a == "--resume") o.resume = true;
    else if (a == "--direction") o.direction = parseDirection(next());
    else if (a == "--proxy-v2") o.proxyV2 = true;
    else if (a == "--segments") o.segments = true;
    else bench::die("loadgen: unknown argument %s", a.c_str());
  }
  if (o.targets.empty()) bench::die("loadgen: --connect host:port is required");
  if (o.timelineStep < 0 || o.pauseSeconds < 0)
    bench::die("loadgen: bad --timeline-ms or --pause-ms");
  if (o.conns < 1 || o.size < 1 || o.size > int(kChunk)) bench::die("loadgen: bad sizes");
  o.settings.tickets = o.resume;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = opt.tls ? bench::makeContext(opt.settings, false) : nullptr;
  if (ctx && opt.resume) SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  if (opt.mode == Mode::Idle)
    runIdle(opt, ctx);
  else
    runTimed(opt, ctx);
  return 0;
}
