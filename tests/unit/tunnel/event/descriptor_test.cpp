// Readiness of registered descriptors: what sets it, what clears it, and the waits it lets
// through. Events come from the fake poller, the bytes through real socket pairs, so every case
// is one exact sequence; each case is a way an edge-triggered wait could hang or spin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventloop.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/spawn.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

// A wait for readability after a read that proved the descriptor dry; what it completed with.
struct Waited {
  bool done = false;
  std::error_code error;
};

Task<void> waitReadable(Descriptor& descriptor, DryRead dry, Waited& waited) {
  waited.error = co_await descriptor.waitReadable(dry);
  waited.done = true;
}

// One end of a socket pair registered with a loop on the fake poller, the test holding the other.
struct Pair {
  test::FakeLoop fake = test::fakeLoop();
  Descriptor ours{*fake.loop};
  UniqueFd peer;

  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer = UniqueFd(fds[1]);
    EXPECT_FALSE(ours.assign(UniqueFd(fds[0])));
  }

  Loop& loop() { return *fake.loop; }
  void event(uint32_t events) { fake.poller->push(ours.fd(), events); }
  void send(std::string_view bytes) { ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  ReadResult read(size_t size = 64) {
    buffer.resize(size);
    return ours.read(buffer);
  }
  // Reads the socket dry and starts a task that awaits its readability.
  void awaitReadable(Waited& waited) {
    const ReadResult got = read();
    ASSERT_TRUE(got.dry);
    spawn(loop(), waitReadable(ours, *got.dry, waited));
    loop().poll();
  }

  std::string buffer;
};

Task<void> waitReadableUntil(Descriptor& descriptor, DryRead dry, TimePoint deadline, Waited& waited) {
  waited.error = co_await descriptor.waitReadable(dry, deadline);
  waited.done = true;
}

TEST(Readiness, AnEventSetsItAndOnlyADryReadClearsIt) {
  Pair pair;
  EXPECT_TRUE(pair.ours.mayRead()) << "a new registration is tried, not awaited";
  ReadResult got = pair.read();
  ASSERT_TRUE(got.dry) << "EAGAIN proves it dry";
  EXPECT_FALSE(pair.ours.mayRead());

  Waited waited;
  spawn(pair.loop(), waitReadable(pair.ours, *got.dry, waited));
  pair.loop().poll();
  EXPECT_FALSE(waited.done) << "nothing came: the wait waits";
  pair.send("0123456789");
  pair.event(EPOLLIN);
  pair.loop().poll();
  EXPECT_TRUE(waited.done);
  EXPECT_FALSE(waited.error);
  EXPECT_TRUE(pair.ours.mayRead());

  got = pair.read(4);
  EXPECT_EQ(got.size, 4u);
  EXPECT_FALSE(got.dry) << "a read that filled its buffer proves nothing";
  EXPECT_TRUE(pair.ours.mayRead());
  got = pair.read(64);
  EXPECT_EQ(got.size, 6u);
  EXPECT_TRUE(got.dry) << "a short read took everything there was";
  EXPECT_FALSE(pair.ours.mayRead());
}

// A wait whose event came before it (the poller reported it while nothing waited) goes on at once.
TEST(Readiness, AWaitAfterItsEventCompletesAtOnce) {
  Pair pair;
  ReadResult got = pair.read();
  ASSERT_TRUE(got.dry);
  pair.send("x");
  pair.event(EPOLLIN);
  pair.loop().poll();
  Waited waited;
  spawn(pair.loop(), waitReadable(pair.ours, *got.dry, waited));
  pair.loop().poll();
  EXPECT_TRUE(waited.done);
  EXPECT_EQ(pair.read().size, 1u);
}

// The peer's end queued behind the bytes a short read returned raises no event of its own once
// the event that said so was taken: the read must not prove the socket dry, and the next read
// meets the end. Without the hang-up in the event, the short read is a dry one.
TEST(Readiness, AnEndOfStreamBehindAShortReadIsReadNotAwaited) {
  for (const uint32_t events : {uint32_t{EPOLLIN | EPOLLRDHUP}, uint32_t{EPOLLIN}}) {
    const bool hangUp = (events & EPOLLRDHUP) != 0;
    SCOPED_TRACE(hangUp ? "hang-up reported" : "bytes reported");
    Pair pair;
    ASSERT_TRUE(pair.read().dry);
    pair.send("abc");
    if (hangUp) ::shutdown(pair.peer.get(), SHUT_WR);
    pair.event(events);
    pair.loop().poll();
    EXPECT_EQ(pair.ours.hungUp(), hangUp);
    ReadResult got = pair.read();
    EXPECT_EQ(got.size, 3u);
    EXPECT_EQ(got.dry.has_value(), !hangUp);
    if (!hangUp) continue;
    got = pair.read();
    EXPECT_TRUE(got.end);
    EXPECT_FALSE(got.dry) << "nothing is to be awaited after the end";
  }
}

TEST(Readiness, EveryWaiterOfADirectionGoesOnWithOneEvent) {
  Pair pair;
  Waited first;
  Waited second;
  pair.awaitReadable(first);
  pair.awaitReadable(second);
  pair.event(EPOLLOUT);  // the other direction's event wakes no reader
  pair.loop().poll();
  EXPECT_FALSE(first.done || second.done);
  pair.event(EPOLLIN);
  pair.loop().poll();
  EXPECT_TRUE(first.done && second.done);
}

// A descriptor number closed and reused: an event of the old registration (reported before the
// close, or kept coming by a copy of the old descriptor) must not wake the new owner.
TEST(Readiness, AStaleEventOfAReusedNumberIsDropped) {
  Pair pair;
  const int number = pair.ours.fd();
  const uint64_t oldCookie = pair.fake.poller->cookieOf(number);
  pair.ours.close();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd otherPeer(fds[1]);
  UniqueFd reused(fds[0]);
  if (reused.get() != number) {  // the lowest free number is the usual one; make sure of it
    ASSERT_EQ(::dup3(reused.get(), number, O_CLOEXEC), number);
    reused = UniqueFd(number);
  }
  Descriptor again(pair.loop());
  ASSERT_FALSE(again.assign(std::move(reused)));
  ASSERT_EQ(again.fd(), number);
  ASSERT_NE(pair.fake.poller->cookieOf(number), oldCookie);
  std::array<char, 8> bytes{};
  const ReadResult dry = again.read(bytes);
  ASSERT_TRUE(dry.dry);

  Waited waited;
  spawn(pair.loop(), waitReadable(again, *dry.dry, waited));
  pair.loop().poll();
  pair.fake.poller->pushCookie(oldCookie, EPOLLIN | EPOLLHUP);
  pair.loop().poll();
  EXPECT_FALSE(waited.done);
  EXPECT_EQ(pair.loop().staleEvents(), 1u);
  EXPECT_FALSE(again.mayRead());
  pair.fake.poller->push(number, EPOLLIN);
  pair.loop().poll();
  EXPECT_TRUE(waited.done);
}

// A deadline ends a wait with timed_out at its time, not before; an event before it wins, and
// the deadline then does nothing more.
TEST(Readiness, AWaitEndsAtItsDeadlineUnlessAnEventComesFirst) {
  for (const bool eventFirst : {false, true}) {
    SCOPED_TRACE(eventFirst ? "the event came first" : "nothing came");
    Pair pair;
    const ReadResult got = pair.read();
    ASSERT_TRUE(got.dry);
    Waited waited;
    const TimePoint start = pair.loop().now();
    spawn(pair.loop(), waitReadableUntil(pair.ours, *got.dry, start + 5s, waited));
    pair.loop().poll();
    pair.fake.poller->advance(4s);
    pair.loop().poll();
    EXPECT_FALSE(waited.done);
    if (eventFirst) pair.event(EPOLLIN);
    EXPECT_FALSE(pair.loop().run()) << "the wait's end leaves no task, and run returns";
    EXPECT_TRUE(waited.done);
    if (eventFirst) {
      EXPECT_FALSE(waited.error);
      EXPECT_EQ(pair.loop().now() - start, 4s);
    } else {
      EXPECT_EQ(waited.error, std::errc::timed_out);
      EXPECT_EQ(pair.loop().now() - start, 5s);
    }
  }
}

TEST(Readiness, CloseReleaseAndCancelEndThePendingWaits) {
  enum class End { close, release, cancel };
  for (const End end : {End::close, End::release, End::cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    Pair pair;
    Waited waited;
    pair.awaitReadable(waited);
    const int fd = pair.ours.fd();
    UniqueFd released;
    if (end == End::close) pair.ours.close();
    if (end == End::release) released = pair.ours.release();
    if (end == End::cancel) pair.ours.cancel();
    pair.loop().poll();
    EXPECT_TRUE(waited.done);
    EXPECT_EQ(waited.error, std::errc::operation_canceled);
    EXPECT_EQ(pair.ours.isOpen(), end == End::cancel);
    EXPECT_EQ(pair.fake.poller->registered(fd), end != End::release) << "only a released one is taken out";
    EXPECT_EQ(released.get(), end == End::release ? fd : -1);
  }
}

Task<void> writeAll(Descriptor& descriptor, std::string_view bytes, std::vector<size_t>& blockedAt) {
  while (!bytes.empty()) {
    const WriteResult put = descriptor.send(bytes);
    if (put.error) ADD_FAILURE() << put.error.message();
    if (put.error) co_return;
    bytes.remove_prefix(put.size);
    if (!put.blocked) continue;
    blockedAt.push_back(bytes.size());
    if (const std::error_code ec = co_await descriptor.waitWritable(*put.blocked); ec) co_return;
  }
}

// A write the socket took only in part clears writability; the writer waits for the event
// that the peer's reading raises, and then goes on where it stopped.
TEST(Readiness, AShortWriteWaitsForWritability) {
  Pair pair;
  const std::string bytes(4 << 20, 'x');
  std::vector<size_t> blockedAt;
  spawn(pair.loop(), writeAll(pair.ours, bytes, blockedAt));
  pair.loop().poll();
  ASSERT_EQ(blockedAt.size(), 1u) << "4 MiB do not fit in a socket pair's buffers";
  EXPECT_FALSE(pair.ours.mayWrite());
  size_t received = 0;
  std::string sink(1 << 20, '\0');
  for (int round = 0; round < 1000 && received < bytes.size(); ++round) {
    const ssize_t n = ::recv(pair.peer.get(), sink.data(), sink.size(), 0);
    if (n > 0) received += static_cast<size_t>(n);
    pair.event(EPOLLOUT);
    pair.loop().poll();
  }
  EXPECT_EQ(received, bytes.size());
  EXPECT_GE(blockedAt.size(), 2u);
}

}  // namespace
}  // namespace qm::event
