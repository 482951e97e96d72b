// The engine's stream layer against an OpenSSL peer that sees the raw records: dynamic record
// sizing, corked runs of records, copying toward TLS, half-close over TLS, an end with close_notify told from one without; socket options;
// addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventloop.h"
#include "support/tlsfixtures.h"

#include "tunnel/event/address.h"
#include "tunnel/event/sockopts.h"
#include "tunnel/relay/copy.h"
#include "tunnel/relay/pools.h"
#include "tunnel/relay/stream.h"
#include "tunnel/tls/context.h"

namespace qm {
namespace {

using test::fixture;
using test::fixturePath;

// The run of one server side ends by then, whatever its peer does.
constexpr std::chrono::seconds kServerLimit{30};

// The daemon ignores SIGPIPE before any connection exists; so do these tests.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The listen side's context as the listener builds it, with the P-256 server pair that the
// peer's ECDSA suite needs; the settings string decides the sizing.
ContextBuild serverContext(const std::string& custom) {
  TCPListen listen;
  listen.Certs.emplace();
  listen.Certs->push_back({fixturePath("server-ec.pem"), fixturePath("server-ec.key"), fixture("server-ec.pem"),
                           fixture("server-ec.key"), ""});
  listen.Custom = custom;
  ContextBuild built = buildServerContext(listen);
  EXPECT_FALSE(built.error) << built.error.text();
  EXPECT_FALSE(built.customError) << built.customError.text();
  return built;
}

// TLS 1.2 with AES-128-GCM, so that every application record carries exactly 24 bytes more
// than its payload and no post-handshake message looks like data.
SslCtxPtr peerContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  return ctx;
}
constexpr size_t kGcmRecordOverhead = 24;

// A connected loopback pair: the first end non-blocking for a Stream, the second blocking.
std::pair<int, int> tcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int ours = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ::close(listener);
  timeval limit{10, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return {ours, peer};
}

// A TLS client on a blocking socket that passes the raw bytes to OpenSSL through memory BIOs,
// noting the length of every application-data record on the way.
class RecordingPeer {
 public:
  explicit RecordingPeer(int fd) : fd_(fd), ctx_(peerContext()), ssl_(SSL_new(ctx_.get())) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());
  }
  ~RecordingPeer() { ::close(fd_); }

  bool handshake() {
    for (;;) {
      const int rc = SSL_do_handshake(ssl_.get());
      flush();
      if (rc == 1) return true;
      if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ || !feed()) {
        ADD_FAILURE() << opensslError("peer handshake").text();
        ::shutdown(fd_, SHUT_RDWR);  // so that our side does not wait for ever
        return false;
      }
    }
  }

  // Plaintext until close_notify; closed is set when it came.
  std::string readToEnd(bool& closed) {
    std::string got;
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), n);
      closed = err == SSL_ERROR_ZERO_RETURN;
      if (err != SSL_ERROR_WANT_READ || !feed()) return got;
    }
  }

  void write(const std::string& text) {
    SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size()));
    flush();
  }

  // The records of text, of which only the first `keep` bytes are sent.
  void writeCut(const std::string& text, size_t keep) {
    SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size()));
    std::string records(static_cast<size_t>(BIO_pending(out_)), '\0');
    ASSERT_EQ(BIO_read(out_, records.data(), static_cast<int>(records.size())), static_cast<int>(records.size()));
    ASSERT_LT(keep, records.size());
    ASSERT_EQ(::send(fd_, records.data(), keep, 0), static_cast<ssize_t>(keep));
  }

  void closeNotify() {
    SSL_shutdown(ssl_.get());
    flush();
  }

  // True when the TCP stream has ended (nothing more arrives).
  bool tcpEnded() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

  int fd() const { return fd_; }
  const std::vector<size_t>& appRecords() const { return appRecords_; }

 private:
  void flush() {
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) ASSERT_EQ(::send(fd_, buf, static_cast<size_t>(n), 0), n);
  }

  bool feed() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return feed();
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    while (raw_.size() >= 5) {
      const size_t len = (static_cast<unsigned char>(raw_[3]) << 8) | static_cast<unsigned char>(raw_[4]);
      if (raw_.size() < 5 + len) break;
      if (raw_[0] == 23) appRecords_.push_back(len);
      BIO_write(in_, raw_.data(), static_cast<int>(5 + len));
      raw_.erase(0, 5 + len);
    }
    return true;
  }

  int fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  BIO* in_;
  BIO* out_;
  std::string raw_;
  std::vector<size_t> appRecords_;
};

// Our side: a server Stream on an epoll loop of its own, driven by one coroutine body.
template <class Body>
event::Task<void> serveStream(Stream& stream, Body& body, bool& finished) {
  Error err = co_await stream.handshake("handshake");
  EXPECT_FALSE(err) << err.text();
  if (!err) co_await body(stream);
  finished = true;
}

template <class Body>
void runServer(int fd, const std::string& custom, Body body) {
  const std::unique_ptr<event::Loop> loop = test::epollLoop();
  const ContextBuild built = serverContext(custom);
  event::Descriptor socket(*loop);
  ASSERT_FALSE(socket.assign(UniqueFd(fd)));
  SslPtr ssl(SSL_new(built.ctx.get()));
  ASSERT_FALSE(attachSsl(ssl.get(), true));
  Stream stream(std::move(socket), std::move(ssl), !built.options.dynamicRecordSizingDisabled);
  bool finished = false;
  event::spawn(*loop, serveStream(stream, body, finished));
  loop->runFor(kServerLimit);
  const bool inTime = finished;
  if (!inTime) {
    // Shutting the socket down fails what waits on it, so that the body ends, with errors.
    ::shutdown(fd, SHUT_RDWR);
    loop->runFor(std::chrono::seconds(5));
  }
  EXPECT_TRUE(inTime) << "the server side did not finish within " << kServerLimit.count() << " s";
  EXPECT_TRUE(finished);
}

// Payload sizes of the records that one write of `total` bytes must produce.
std::vector<size_t> expectedRecords(size_t total, bool dynamicRecords) {
  std::vector<size_t> sizes;
  uint64_t sent = 0;
  for (size_t k = 0; total > 0; ++k) {
    size_t size = kMaxRecordPayload;
    if (dynamicRecords && sent < kRecordBoostThreshold) size = std::min(kSegmentPayload * (k + 1), kMaxRecordPayload);
    size = std::min(size, total);
    sizes.push_back(size);
    sent += size;
    total -= size;
  }
  return sizes;
}

std::string pattern(size_t n) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A TLS client on its own thread that reads all the stream under test sends, to close_notify.
struct TlsReader {
  explicit TlsReader(int fd) : peer(fd), thread([this] {
    ASSERT_TRUE(peer.handshake());
    got = peer.readToEnd(closed);
  }) {}
  void join() { thread.join(); }

  RecordingPeer peer;
  std::string got;
  bool closed = false;
  std::thread thread;  // last: it starts once the rest is made
};

TEST(DynamicRecordSizing, RecordsGrowBySegmentsThenAreFull) {
  for (bool dynamicRecords : {true, false}) {
    SCOPED_TRACE(dynamicRecords ? "dynamic" : "disabled");
    const std::string data = pattern(400 * 1024 + 123);
    test::fixtureDir();  // made now, not while the peer's receive limit runs
    auto [ours, theirs] = tcpPair();
    TlsReader reader(theirs);
    runServer(ours, dynamicRecords ? "" : "dynamicrecordsizingdisabled: true", [&](Stream& stream) -> event::Task<void> {
      EXPECT_FALSE(co_await stream.writeAll(data));
      EXPECT_FALSE(co_await stream.shutdownSend());
    });
    reader.join();
    EXPECT_TRUE(reader.closed);
    EXPECT_EQ(reader.got, data);
    std::vector<size_t> payloads;
    for (size_t len : reader.peer.appRecords()) payloads.push_back(len - kGcmRecordOverhead);
    EXPECT_EQ(payloads, expectedRecords(data.size(), dynamicRecords));
    if (dynamicRecords) {
      EXPECT_EQ(payloads.front(), kSegmentPayload);  // the first record fits one TCP segment
    }
  }
}

bool corked(int fd) {
  int on = -1;
  socklen_t size = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &size), 0);
  return on != 0;
}

// Writes around the record and copy-buffer sizes, one after another on one connection, with a
// send buffer small enough that the corked runs wait for writability: every byte arrives in
// order, the records are those of one write split at full records (no short record where a
// run or a wait began), and no write leaves the socket corked, which would hold its last
// record back from the peer.
TEST(CorkedRecords, WritesAroundRecordAndBufferSizesArriveWholeAndUncorked) {
  const std::vector<size_t> sizes{1,      kMaxRecordPayload - 1, kMaxRecordPayload, kMaxRecordPayload + 1,
                                  32768,  kTlsCopyBufferSize - 1, kTlsCopyBufferSize, kTlsCopyBufferSize + 1,
                                  200000, 3 * kMaxRecordPayload};
  std::string all;
  for (size_t i = 0; i < sizes.size(); ++i) all += pattern(sizes[i] + i).substr(i);
  test::fixtureDir();
  auto [ours, theirs] = tcpPair();
  const int small = 8192;
  const int window = 65536;
  ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  RecordingPeer peer(theirs);
  std::string got;
  bool closed = false;
  std::thread reader([&] {
    ASSERT_TRUE(peer.handshake());
    // Late, so that the first runs fill the socket and wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = peer.readToEnd(closed);
  });
  std::vector<bool> leftCorked;
  runServer(ours, "dynamicrecordsizingdisabled: true", [&](Stream& stream) -> event::Task<void> {
    size_t at = 0;
    for (size_t size : sizes) {
      EXPECT_FALSE(co_await stream.writeAll(std::span<const char>(all).subspan(at, size)));
      leftCorked.push_back(corked(stream.fd()));
      at += size;
    }
    EXPECT_FALSE(co_await stream.shutdownSend());
  });
  reader.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got == all) << got.size() << " of " << all.size() << " bytes";
  EXPECT_EQ(leftCorked, std::vector<bool>(sizes.size(), false));
  std::vector<size_t> expected;
  for (size_t size : sizes) {
    const std::vector<size_t> records = expectedRecords(size, false);
    expected.insert(expected.end(), records.begin(), records.end());
  }
  std::vector<size_t> payloads;
  for (size_t len : peer.appRecords()) payloads.push_back(len - kGcmRecordOverhead);
  EXPECT_EQ(payloads, expected);
}

// A plain source copied toward TLS: bursts of whole copy buffers, a short one and a last byte,
// written by a peer while the records go out, arrive whole and in order, with the copy's end
// at the source's end.
TEST(CorkedRecords, CopyingTowardTlsDeliversEveryByte) {
  for (bool dynamicRecords : {true, false}) {
    SCOPED_TRACE(dynamicRecords ? "dynamic" : "disabled");
    const std::string data = pattern(5 * kTlsCopyBufferSize + kMaxRecordPayload + 1);
    test::fixtureDir();
    auto [ours, theirs] = tcpPair();
    auto [source, writer] = tcpPair();
    TlsReader reader(theirs);
    std::thread sender([&, writer = writer] {
      std::string_view left(data);
      while (!left.empty()) {
        const ssize_t n = ::send(writer, left.data(), std::min<size_t>(left.size(), 40000), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(writer, SHUT_WR);
    });
    DirectionEnd end = DirectionEnd::failed;
    runServer(ours, dynamicRecords ? "" : "dynamicrecordsizingdisabled: true", [&](Stream& stream) -> event::Task<void> {
      event::Descriptor plainSocket(co_await event::thisLoop());
      EXPECT_FALSE(plainSocket.assign(UniqueFd(source)));
      Stream plain(std::move(plainSocket));
      end = co_await copyDirection(plain, stream, nullptr);
      EXPECT_FALSE(co_await stream.shutdownSend());
    });
    sender.join();
    reader.join();
    ::close(writer);
    EXPECT_EQ(static_cast<int>(end), static_cast<int>(DirectionEnd::eof));
    EXPECT_TRUE(reader.closed);
    EXPECT_TRUE(reader.got == data) << reader.got.size() << " of " << data.size() << " bytes";
    for (size_t len : reader.peer.appRecords()) EXPECT_LE(len - kGcmRecordOverhead, kMaxRecordPayload);
  }
}

// Waits, for a few seconds at most, until another thread sets flag.
void awaitFlag(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// After our close_notify the peer's bytes still come, until its own end: a close_notify is the
// end of its stream, also while the peer keeps its TCP stream open (as one that awaits the
// answer to its close_notify does), and a TCP end without one (also within a record) is a
// stream cut short. Every byte is in the socket before the first read, so that the end comes in
// the read that returns the last bytes.
TEST(TlsHalfClose, ReadingGoesOnAfterOurCloseNotifyUntilThePeersEnd) {
  enum class End { closeNotify, closeNotifyTcpOpen, tcpOnly, tcpWithinARecord };
  struct Case {
    const char* name;
    End end;
    ReadStatus seen;
  };
  const Case cases[] = {
      {"close_notify, then the TCP shutdown", End::closeNotify, ReadStatus::eof},
      {"close_notify, the TCP stream left open", End::closeNotifyTcpOpen, ReadStatus::eof},
      {"the TCP shutdown alone", End::tcpOnly, ReadStatus::truncated},
      {"the TCP shutdown within a record", End::tcpWithinARecord, ReadStatus::truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::fixtureDir();  // made now, not while the peer's receive limit runs
    auto [ours, theirs] = tcpPair();
    RecordingPeer peer(theirs);
    const std::string late = pattern(100000);
    std::atomic<bool> peerDone{false};
    std::atomic<bool> tcpShut{false};
    std::atomic<bool> endRead{false};
    std::thread client([&] {
      ASSERT_TRUE(peer.handshake());
      bool closed = false;
      EXPECT_EQ(peer.readToEnd(closed), "bye");
      EXPECT_TRUE(closed);
      EXPECT_TRUE(peer.tcpEnded());  // close_notify is followed by the TCP shutdown
      peer.write(late);              // our sending side is shut; theirs is not
      if (c.end == End::closeNotify || c.end == End::closeNotifyTcpOpen) peer.closeNotify();
      if (c.end == End::tcpWithinARecord) peer.writeCut("never whole", 9);
      if (c.end == End::closeNotifyTcpOpen) {
        peerDone = true;
        awaitFlag(endRead);
      }
      tcpShut = true;
      ::shutdown(peer.fd(), SHUT_WR);
      peerDone = true;
    });
    std::string received;
    ReadStatus last = ReadStatus::data;
    bool endedBeforeTcp = false;
    runServer(ours, "", [&](Stream& stream) -> event::Task<void> {
      const std::string bye = "bye";
      EXPECT_FALSE(co_await stream.writeAll(bye));
      EXPECT_FALSE(co_await stream.shutdownSend());
      // Everything in the socket before the first read, so that the end comes in the same read
      // as the last bytes.
      awaitFlag(peerDone);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      char buf[32768];
      for (;;) {
        const ReadResult got = stream.readSome(buf);
        if (got.status == ReadStatus::wouldBlock) {
          const std::error_code ec = co_await stream.readable(*got.dry);
          EXPECT_FALSE(ec);
          continue;
        }
        last = got.status;
        if (got.status == ReadStatus::data) received.append(buf, got.size);
        if (got.status == ReadStatus::eof || got.status == ReadStatus::truncated ||
            got.status == ReadStatus::failed) {
          endedBeforeTcp = !tcpShut;
          endRead = true;
          break;
        }
      }
    });
    client.join();
    EXPECT_EQ(received, late);
    EXPECT_EQ(static_cast<int>(last), static_cast<int>(c.seen));
    if (c.end == End::closeNotifyTcpOpen) {
      EXPECT_TRUE(endedBeforeTcp);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(SocketOptions, AcceptedConnectionsInheritTheListenersOptions) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_FALSE(tuneListener(listener));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, listenBacklog()), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(accepted, 0);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(accepted, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveSeconds);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveSeconds);
  for (int fd : {listener, client, accepted}) ::close(fd);
}

TEST(Addresses, JoinAndSplit) {
  struct Case {
    std::string address;
    int32_t port;
    std::string joined;
    std::string host;  // "!" marks a text that does not split
  };
  const Case cases[] = {
      {"127.0.0.1", 8443, "127.0.0.1:8443", "127.0.0.1"},
      {"", 80, ":80", ""},
      {"::", 443, "[::]:443", "::"},
      {"::1", 443, "[::1]:443", "::1"},
      {"[::1]", 443, "[[::1]]:443", "!"},
      {"localhost", 1, "localhost:1", "localhost"},
      {"1.2.3.4:5", 6, "[1.2.3.4:5]:6", "1.2.3.4:5"},
      {"host", -1, "host:-1", "!"},
      {"host", 70000, "host:70000", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(joinHostPort(c.address, c.port), c.joined);
    const auto split = splitHostPort(c.joined);
    if (c.host == "!") {
      EXPECT_TRUE(split.error);
      continue;
    }
    ASSERT_FALSE(split.error) << split.error.text();
    EXPECT_EQ(split.value.host, c.host);
    EXPECT_EQ(split.value.port, c.port);
  }
  EXPECT_EQ(dialTimeoutNanos(3), 3000000000LL);
  EXPECT_EQ(dialTimeoutNanos(2147483647), 2147483647000000000LL);
}

}  // namespace
}  // namespace qm
