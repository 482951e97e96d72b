// Readiness waits on the reactor's edge: each case is a way such a wait could miss bytes or an
// end of stream and hang, or spin; every run of the loop is bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/fd.h"
#include "tunnel/event/net.h"
#include "tunnel/event/readiness.h"
#include "tunnel/relay/stream.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A stream on one end of a socket pair, the test holding the other end.
struct Pair {
  asio::io_context io{1};
  UniqueFd peer;
  std::optional<Stream> stream;

  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer = UniqueFd(fds[1]);
    net::Socket socket(io.get_executor());
    socket.assign(tcp::v4(), fds[0]);
    net::adoptDescriptor(socket);
    net::freshRegistration(socket);
    stream.emplace(std::move(socket));
    stream->noteRead(true);  // nothing has read it since its registration
  }

  void send(std::string_view bytes) { ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

  // Runs the loop until `done` or 2 s have passed.
  void runUntil(const bool& done) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(20ms);
    }
  }

  ReadResult read() {
    std::array<char, 64> bytes{};
    return stream->readSome(bytes);
  }
};

// Waits once for readability, then reads: the read's status, and whether the wait completed.
net::awaitable<void> waitThenRead(Stream& stream, bool& woke, ReadStatus& status) {
  auto [ec] = co_await stream.ready(asio::socket_base::wait_read);
  EXPECT_FALSE(ec);
  woke = true;
  std::array<char, 64> bytes{};
  status = stream.readSome(bytes).status;
}

TEST(EdgeWait, CompletesOnBytesThatCameWhileItWaitedOrBeforeIt) {
  for (const bool sendFirst : {false, true}) {
    SCOPED_TRACE(sendFirst ? "bytes came while nothing waited" : "bytes came during the wait");
    Pair pair;
    EXPECT_EQ(pair.read().status, ReadStatus::wouldBlock);
    if (sendFirst) {
      pair.send("x");
      pair.io.run_for(50ms);  // the event is taken with no wait pending
    }
    bool woke = false;
    ReadStatus status = ReadStatus::failed;
    asio::co_spawn(pair.io, waitThenRead(*pair.stream, woke, status), asio::detached);
    if (!sendFirst) {
      pair.io.run_for(50ms);
      EXPECT_FALSE(woke) << "a wait on an empty socket completed";
      pair.send("x");
    }
    pair.runUntil(woke);
    EXPECT_TRUE(woke);
    EXPECT_EQ(status, ReadStatus::data);
  }
}

// A short read stops in front of an end of stream that came with the bytes; the hang-up the
// event reported makes the next wait complete at once, so the end is read.
TEST(EdgeWait, AnEndOfStreamBehindAShortReadIsNotAwaited) {
  Pair pair;
  bool woke = false;
  ReadStatus status = ReadStatus::failed;
  asio::co_spawn(pair.io, waitThenRead(*pair.stream, woke, status), asio::detached);
  pair.io.run_for(20ms);
  pair.send("last bytes");
  ASSERT_EQ(::shutdown(pair.peer.get(), SHUT_WR), 0);
  pair.runUntil(woke);
  ASSERT_EQ(status, ReadStatus::data);
  woke = false;
  asio::co_spawn(pair.io, waitThenRead(*pair.stream, woke, status), asio::detached);
  pair.runUntil(woke);
  EXPECT_TRUE(woke) << "the end of stream behind the bytes was never read";
  EXPECT_EQ(status, ReadStatus::eof);
}

// Two waits of one kind on one descriptor (a TLS stream's two directions can both await
// readability): one event completes both.
TEST(EdgeWait, OneEventCompletesEveryWaitOfItsKind) {
  Pair pair;
  int woken = 0;
  const auto wait = [&]() -> net::awaitable<void> {
    co_await pair.stream->ready(asio::socket_base::wait_read);
    ++woken;
  };
  asio::co_spawn(pair.io, wait(), asio::detached);
  asio::co_spawn(pair.io, wait(), asio::detached);
  pair.io.run_for(20ms);
  EXPECT_EQ(woken, 0);
  pair.send("x");
  for (int i = 0; i < 100 && woken < 2; ++i) {
    pair.io.restart();
    pair.io.run_for(20ms);
  }
  EXPECT_EQ(woken, 2);
}

// A wait that a timer outraces (a dial's time-out) is cancelled, and takes its count with it:
// the next wait still completes on the next bytes.
TEST(EdgeWait, ACancelledWaitLeavesTheNextOneWorking) {
  using namespace asio::experimental::awaitable_operators;
  Pair pair;
  bool timedOut = false;
  const auto race = [&]() -> net::awaitable<void> {
    net::Timer timer(pair.io.get_executor(), 30ms);
    auto outcome = co_await (pair.stream->ready(asio::socket_base::wait_read) || timer.async_wait(net::useTuple));
    timedOut = outcome.index() == 1;
  };
  asio::co_spawn(pair.io, race(), asio::detached);
  pair.runUntil(timedOut);
  ASSERT_TRUE(timedOut);
  bool woke = false;
  ReadStatus status = ReadStatus::failed;
  asio::co_spawn(pair.io, waitThenRead(*pair.stream, woke, status), asio::detached);
  pair.io.restart();
  pair.io.run_for(20ms);
  pair.send("x");
  pair.runUntil(woke);
  EXPECT_EQ(status, ReadStatus::data);
}

}  // namespace
}  // namespace qm
