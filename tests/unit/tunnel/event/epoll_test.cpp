// The loop on the real poller: edge-triggered epoll with each descriptor registered once, over
// real TCP connections, pipes and nested epoll sets. Every run is bounded by the loop's clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/eventloop.h"
#include "support/tcppair.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

UniqueFd nonBlocking(UniqueFd fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK), 0);
  return fd;
}

// Writes all of `bytes`, waiting whenever the socket takes less.
Task<std::error_code> sendAll(Descriptor& to, std::string_view bytes) {
  while (!bytes.empty()) {
    const WriteResult put = to.send(bytes);
    if (put.error) co_return put.error;
    bytes.remove_prefix(put.size);
    if (!put.blocked) continue;
    if (const std::error_code ec = co_await to.waitWritable(*put.blocked); ec) co_return ec;
  }
  co_return std::error_code{};
}

// Reads to the end of the stream, waiting whenever a read proves the socket dry.
Task<std::string> readToEnd(Descriptor& from) {
  std::string all;
  std::array<char, 16 * 1024> bytes;
  for (;;) {
    const ReadResult got = from.read(bytes);
    if (got.error) throw std::system_error(got.error, "read");
    if (got.end) co_return all;
    all.append(bytes.data(), got.size);
    if (!got.dry) continue;
    if (const std::error_code ec = co_await from.waitReadable(*got.dry); ec) throw std::system_error(ec, "wait");
  }
}

// Accepts one connection and sends back everything it reads, until the client's end.
Task<void> echoOnce(Descriptor& listener) {
  AcceptResult taken = listener.accept();
  while (taken.dry) {
    if (const std::error_code ec = co_await listener.waitReadable(*taken.dry); ec) co_return;
    taken = listener.accept();
  }
  if (taken.error) throw std::system_error(taken.error, "accept");
  Descriptor conn(listener.loop());
  if (const std::error_code ec = conn.assign(std::move(taken.fd)); ec) throw std::system_error(ec, "assign");
  const std::string got = co_await readToEnd(conn);
  if (const std::error_code ec = co_await sendAll(conn, got); ec) throw std::system_error(ec, "send");
}

Task<std::string> clientRoundTrip(Loop& loop, const sockaddr_in& to, std::string payload) {
  Descriptor conn(loop);
  const std::error_code assigned = conn.assign(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  if (assigned) throw std::system_error(assigned, "assign");
  const ConnectResult connecting = conn.connect(reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (connecting.error) throw std::system_error(connecting.error, "connect");
  if (connecting.pending) {
    if (const std::error_code ec = co_await conn.waitWritable(*connecting.pending); ec) throw std::system_error(ec, "wait");
    if (const std::error_code ec = conn.connectError(); ec) throw std::system_error(ec, "connect");
  }
  if (const std::error_code ec = co_await sendAll(conn, payload); ec) throw std::system_error(ec, "send");
  ::shutdown(conn.fd(), SHUT_WR);
  co_return co_await readToEnd(conn);
}

// Both directions through a real TCP connection, with many more bytes than its buffers hold:
// every EAGAIN, short write and edge of a real epoll set is met, and the end of each stream too.
TEST(EpollLoop, CarriesAStreamThereAndBackOverTcp) {
  auto loop = test::epollLoop();
  test::LoopbackListener listening = test::loopbackListener(4);
  const sockaddr_in address = listening.address;
  Descriptor listener(*loop);
  ASSERT_FALSE(listener.assign(nonBlocking(std::move(listening.fd))));
  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  spawn(*loop, echoOnce(listener));
  const std::string back = test::runTask(*loop, clientRoundTrip(*loop, address, payload));
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
}

// A send to a peer that has gone fails with an error, and raises no SIGPIPE.
TEST(EpollLoop, ASendToAGonePeerIsAnErrorNotASignal) {
  auto loop = test::epollLoop();
  auto [ours, peer] = test::loopbackPair(2s);
  Descriptor conn(*loop);
  ASSERT_FALSE(conn.assign(std::move(ours)));
  peer.reset();
  WriteResult put;
  for (int i = 0; i < 100 && !put.error; ++i) put = conn.send("x");
  EXPECT_TRUE(put.error == std::errc::broken_pipe || put.error == std::errc::connection_reset) << put.error.message();
}

// Closing leaves the removal from the epoll set to the kernel; a copy of the descriptor keeps the
// registration alive, and its events must find nobody, even with the number in use again.
TEST(EpollLoop, EventsOfARegistrationACopyKeptAliveAreDropped) {
  auto loop = test::epollLoop();
  auto [ours, peer] = test::loopbackPair(2s);
  const int number = ours.get();
  UniqueFd copy(::fcntl(number, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(copy.valid());
  Descriptor first(*loop);
  ASSERT_FALSE(first.assign(std::move(ours)));
  first.close();
  UniqueFd reused(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_EQ(reused.get(), number) << "the lowest free number";
  Descriptor second(*loop);
  ASSERT_FALSE(second.assign(std::move(reused)));
  uint64_t count = 0;
  const ReadResult dry = second.read({reinterpret_cast<char*>(&count), sizeof count});
  ASSERT_TRUE(dry.dry);
  ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);  // readiness of the old registration's socket
  loop->poll();
  for (int i = 0; i < 100 && loop->staleEvents() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
    loop->poll();
  }
  EXPECT_GE(loop->staleEvents(), 1u);
  EXPECT_FALSE(second.mayRead());
}

Task<size_t> spliceThrough(Descriptor& from, Descriptor& to, size_t total) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  const UniqueFd readEnd(pipeFds[0]);
  const UniqueFd writeEnd(pipeFds[1]);
  size_t moved = 0;
  int dryWaits = 0;
  while (moved < total) {
    const ReadResult in = from.spliceTo(writeEnd.get(), 64 * 1024);
    if (in.error || in.end) break;
    if (in.dry) {
      ++dryWaits;
      if (const std::error_code ec = co_await from.waitReadable(*in.dry); ec) break;
      continue;
    }
    for (size_t held = in.size; held > 0;) {
      const WriteResult out = to.spliceFrom(readEnd.get(), held);
      if (out.error) co_return moved;
      held -= out.size;
      moved += out.size;
      if (out.blocked) co_await to.waitWritable(*out.blocked);
    }
  }
  EXPECT_GE(dryWaits, 1) << "the source was read faster than it was filled";
  co_return moved;
}

Task<void> sendSlowly(Descriptor& to, std::string bytes) {
  for (size_t at = 0; at < bytes.size(); at += 1024) {
    co_await sendAll(to, std::string_view(bytes).substr(at, 1024));
    co_await sleepFor(1ms);
  }
}

// Socket to pipe to socket: a would-block splice from the socket proves it dry.
TEST(EpollLoop, SplicesThroughAPipeAndWaitsWhenTheSourceIsDry) {
  auto loop = test::epollLoop();
  auto [fromOurs, fromPeer] = test::loopbackPair(5s);
  auto [toOurs, toPeer] = test::loopbackPair(5s);
  Descriptor from(*loop);
  Descriptor to(*loop);
  Descriptor feeder(*loop);
  ASSERT_FALSE(from.assign(std::move(fromOurs)));
  ASSERT_FALSE(to.assign(std::move(toOurs)));
  ASSERT_FALSE(feeder.assign(nonBlocking(std::move(fromPeer))));
  const std::string bytes(16 * 1024, 's');
  spawn(*loop, sendSlowly(feeder, bytes));
  EXPECT_EQ(test::runTask(*loop, spliceThrough(from, to, bytes.size())), bytes.size());
  std::string got(bytes.size(), '\0');
  size_t received = 0;
  while (received < got.size()) {
    const ssize_t n = ::recv(toPeer.get(), got.data() + received, got.size() - received, 0);
    ASSERT_GT(n, 0);
    received += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, bytes);
}

Task<size_t> eventsOfSet(Descriptor& set) {
  std::array<epoll_event, 4> events{};
  for (;;) {
    const ReadResult got = set.readEvents(events);
    if (got.error) throw std::system_error(got.error, "epoll_wait");
    if (got.size > 0) co_return got.size;
    if (const std::error_code ec = co_await set.waitReadable(*got.dry); ec) throw std::system_error(ec, "wait");
  }
}

Task<void> signalLater(int eventFd) {
  co_await sleepFor(5ms);
  const uint64_t one = 1;
  EXPECT_EQ(::write(eventFd, &one, sizeof one), ssize_t(sizeof one));
}

// An epoll set of another library's descriptors (c-ares keeps its sockets so) as one
// descriptor of the loop: empty, it is awaited; a member's readiness wakes it.
TEST(EpollLoop, AwaitsANestedEpollSet) {
  auto loop = test::epollLoop();
  UniqueFd member(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  UniqueFd inner(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = member.get();
  ASSERT_EQ(::epoll_ctl(inner.get(), EPOLL_CTL_ADD, member.get(), &watch), 0);
  Descriptor set(*loop);
  ASSERT_FALSE(set.assign(std::move(inner)));
  spawn(*loop, signalLater(member.get()));
  EXPECT_EQ(test::runTask(*loop, eventsOfSet(set)), 1u);
}

}  // namespace
}  // namespace qm::event
