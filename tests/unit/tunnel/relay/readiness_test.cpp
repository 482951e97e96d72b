// A stream's readiness waits on the real poller: each case is a way such a wait could miss bytes
// or an end of stream and hang, or spin; every run of the loop is bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/fd.h"
#include "support/eventloop.h"
#include "tunnel/event/race.h"
#include "tunnel/event/timer.h"
#include "tunnel/relay/stream.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A stream on one end of a socket pair, the test holding the other end.
struct Pair {
  std::unique_ptr<event::Loop> loop = test::epollLoop();
  UniqueFd peer;
  std::optional<Stream> stream;

  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer = UniqueFd(fds[1]);
    event::Descriptor socket(*loop);
    EXPECT_FALSE(socket.assign(UniqueFd(fds[0])));
    stream.emplace(std::move(socket));
  }

  void send(std::string_view bytes) { ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

  // Runs the loop until `done` or 2 s have passed.
  void runUntil(const bool& done) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done && std::chrono::steady_clock::now() < until) loop->runFor(20ms);
  }

  ReadResult read() {
    std::array<char, 64> bytes{};
    return stream->readSome(bytes);
  }
};

// Waits once for readability after `dry`, then reads: the read's status, and whether the wait
// completed.
event::Task<void> waitThenRead(Stream& stream, event::DryRead dry, bool& woke, ReadStatus& status) {
  const std::error_code ec = co_await stream.readable(dry);
  EXPECT_FALSE(ec);
  woke = true;
  std::array<char, 64> bytes{};
  status = stream.readSome(bytes).status;
}

TEST(StreamWait, CompletesOnBytesThatCameWhileItWaitedOrBeforeIt) {
  for (const bool sendFirst : {false, true}) {
    SCOPED_TRACE(sendFirst ? "bytes came while nothing waited" : "bytes came during the wait");
    Pair pair;
    const ReadResult dry = pair.read();
    ASSERT_EQ(dry.status, ReadStatus::wouldBlock);
    ASSERT_TRUE(dry.dry);
    if (sendFirst) {
      pair.send("x");
      pair.loop->runFor(50ms);  // the event is taken with no wait pending
    }
    bool woke = false;
    ReadStatus status = ReadStatus::failed;
    event::spawn(*pair.loop, waitThenRead(*pair.stream, *dry.dry, woke, status));
    if (!sendFirst) {
      pair.loop->runFor(50ms);
      EXPECT_FALSE(woke) << "a wait on an empty socket completed";
      pair.send("x");
    }
    pair.runUntil(woke);
    EXPECT_TRUE(woke);
    EXPECT_EQ(status, ReadStatus::data);
  }
}

// A short read stops in front of an end of stream that came with the bytes; once the hang-up
// has been reported the short read proves nothing, and the next read meets the end instead of
// a wait.
TEST(StreamWait, AnEndOfStreamBehindAShortReadIsNotAwaited) {
  Pair pair;
  const ReadResult dry = pair.read();
  ASSERT_TRUE(dry.dry);
  bool woke = false;
  ReadStatus status = ReadStatus::failed;
  event::spawn(*pair.loop, waitThenRead(*pair.stream, *dry.dry, woke, status));
  pair.loop->runFor(20ms);
  pair.send("last bytes");
  ASSERT_EQ(::shutdown(pair.peer.get(), SHUT_WR), 0);
  pair.runUntil(woke);
  ASSERT_EQ(status, ReadStatus::data);
  const ReadResult after = pair.read();
  EXPECT_EQ(after.status, ReadStatus::eof) << "the end of stream behind the bytes was not read";
}

// Two waits of one kind on one descriptor (a TLS stream's two directions can both await
// readability): one event completes both.
TEST(StreamWait, OneEventCompletesEveryWaitOfItsKind) {
  Pair pair;
  const ReadResult dry = pair.read();
  ASSERT_TRUE(dry.dry);
  int woken = 0;
  const auto wait = [](Stream& stream, event::DryRead proof, int& count) -> event::Task<void> {
    co_await stream.readable(proof);
    ++count;
  };
  event::spawn(*pair.loop, wait(*pair.stream, *dry.dry, woken));
  event::spawn(*pair.loop, wait(*pair.stream, *dry.dry, woken));
  pair.loop->runFor(20ms);
  EXPECT_EQ(woken, 0);
  pair.send("x");
  for (int i = 0; i < 100 && woken < 2; ++i) pair.loop->runFor(20ms);
  EXPECT_EQ(woken, 2);
}

event::Task<std::error_code> waitReadable(Stream& stream, event::DryRead dry) { co_return co_await stream.readable(dry); }
event::Task<void> sleepTask(std::chrono::milliseconds delay) { co_await event::sleepFor(delay); }

// A wait that a sleep outraces (a dial's time-out) is cancelled and leaves the descriptor's
// list: the next wait still completes on the next bytes.
TEST(StreamWait, ACancelledWaitLeavesTheNextOneWorking) {
  Pair pair;
  const ReadResult dry = pair.read();
  ASSERT_TRUE(dry.dry);
  const auto raceIt = [](Stream& stream, event::DryRead proof, bool& timedOut) -> event::Task<void> {
    auto outcome = co_await event::race(waitReadable(stream, proof), sleepTask(30ms));
    timedOut = outcome.index() == 1;
  };
  bool timedOut = false;
  event::spawn(*pair.loop, raceIt(*pair.stream, *dry.dry, timedOut));
  pair.runUntil(timedOut);
  ASSERT_TRUE(timedOut);
  bool woke = false;
  ReadStatus status = ReadStatus::failed;
  event::spawn(*pair.loop, waitThenRead(*pair.stream, *dry.dry, woke, status));
  pair.loop->runFor(20ms);
  EXPECT_FALSE(woke);
  pair.send("x");
  pair.runUntil(woke);
  EXPECT_EQ(status, ReadStatus::data);
}

}  // namespace
}  // namespace qm
