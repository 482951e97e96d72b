// The relay's end on real loopback connections, by copying and by splicing alike: end of stream
// half-closes the other side while the opposite direction goes on, a failure ends both, the
// backend is closed before the client, splicing falls back to copying and holds no pipe while
// blocked, what escapes a direction is reported and ends the connection, a loop destroyed
// with relays pending, the idle time-out, and what the relay tells of how it ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "support/eventloop.h"
#include "support/tcppair.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/relay/pools.h"
#include "tunnel/relay/relay.h"
#include "tunnel/relay/splice.h"

// This binary's own splice and close take the place of the C library's and pass every call on
// to the kernel, except that a test can make the n-th splice fail and can have the closing of
// chosen descriptors noted in order: no socket of ours has its splice refused by the kernel,
// and the relay closes both of its descriptors in one step.
namespace {

std::atomic<int> spliceFailAt{-1};  // the splice, counted from when it was set, that fails
std::atomic<int> spliceCalls{0};
std::atomic<int> spliceErrno{0};

std::atomic<bool> closeWatch{false};
std::mutex closeMutex;
std::vector<int> closeWatched;
std::vector<int> closeSeen;

}  // namespace

extern "C" ssize_t splice(int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len, unsigned int flags) {
  if (spliceFailAt.load() >= 0 && spliceCalls.fetch_add(1) == spliceFailAt.load()) {
    errno = spliceErrno.load();
    return -1;
  }
  return syscall(SYS_splice, fdIn, offIn, fdOut, offOut, len, flags);
}

extern "C" int close(int fd) {
  if (closeWatch.load()) {
    const std::lock_guard lock(closeMutex);
    if (std::find(closeWatched.begin(), closeWatched.end(), fd) != closeWatched.end()) closeSeen.push_back(fd);
  }
  return static_cast<int>(syscall(SYS_close, fd));
}

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every blocking call of a peer, and every run of a relay, ends within this.
constexpr auto kBound = 10s;

// The daemon ignores SIGPIPE before any connection exists; so does this test.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Makes the splice at index `at`, counted from now, fail with `err`, for the life of the value.
class SpliceFault {
 public:
  SpliceFault(int at, int err) {
    spliceCalls = 0;
    spliceErrno = err;
    spliceFailAt = at;
  }
  ~SpliceFault() { spliceFailAt = -1; }
  // Whether the relay has come as far as the splice that fails.
  bool reached() const { return spliceCalls.load() > spliceFailAt.load(); }
  SpliceFault(const SpliceFault&) = delete;
  SpliceFault& operator=(const SpliceFault&) = delete;
};

// Notes, in order, which of the given descriptors are closed while it lives.
class CloseLog {
 public:
  explicit CloseLog(std::vector<int> fds) {
    const std::lock_guard lock(closeMutex);
    closeWatched = std::move(fds);
    closeSeen.clear();
    closeWatch = true;
  }
  ~CloseLog() { closeWatch = false; }
  CloseLog(const CloseLog&) = delete;
  CloseLog& operator=(const CloseLog&) = delete;

  std::vector<int> closed() const {
    const std::lock_guard lock(closeMutex);
    return closeSeen;
  }
};

std::string pattern(size_t n, char first) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return text;
}

std::pair<UniqueFd, UniqueFd> tcpPair() { return test::loopbackPair(kBound); }

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What a peer read until its stream ended; error is the errno of a read that failed instead
// (EAGAIN when the bound passed).
struct Received {
  std::string bytes;
  int error = 0;
};

Received readToEnd(int fd) {
  Received got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return got;
    } else if (errno != EINTR) {
      got.error = errno;
      return got;
    }
  }
}

// Ends a peer's connection with a reset rather than an end of stream.
void resetPeer(UniqueFd& peer) {
  const linger abortive{1, 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  peer.reset();
}

const Reporter kTestReporter(true);

// The settings of the relays under test: only the reporter and the label are read.
const RelaySettings kTestSettings{0, &kTestReporter, "<test>"};

// The settings of the relays with an idle time-out, of this many seconds.
constexpr int32_t kIdleSeconds = 5;
const RelaySettings kIdleSettings{kIdleSeconds, &kTestReporter, "<test>"};

// What a relay told: the bytes each way in its traffic, and how it ended once it returned.
struct Observed {
  Traffic traffic;
  std::optional<RelayEnd> end;
};

// The streams live in this frame, as they do in a connection's. With a wheel the relay has the
// idle time-out of kIdleSettings.
event::Task<void> serve(int clientFd, int backendFd, Direction direction, DeadlineWheel* wheel, Observed* observed,
                        bool& finished) {
  event::Loop& loop = co_await event::thisLoop();
  event::Descriptor clientSocket(loop);
  event::Descriptor backendSocket(loop);
  EXPECT_FALSE(clientSocket.assign(UniqueFd(clientFd)));
  EXPECT_FALSE(backendSocket.assign(UniqueFd(backendFd)));
  Stream client(std::move(clientSocket));
  Stream backend(std::move(backendSocket));
  const RelayEnd end = co_await pipeAndClose(client, backend, wheel ? kIdleSettings : kTestSettings, direction,
                                             wheel, observed ? &observed->traffic : nullptr);
  if (observed) observed->end = end;
  finished = true;
}

// One relay on an epoll loop of its own, run on the test's thread, between two loopback
// connections whose far ends the test drives as the client and the backend.
class RelayRig {
 public:
  // beforeStart, if given, learns the relay's descriptors (client, backend) before it starts.
  // A relay given a wheel, which must outlive the rig, has an idle time-out on it; one given a
  // place to observe it (which must outlive it too) fills it in.
  explicit RelayRig(Direction direction, const std::function<void(int, int)>& beforeStart = {},
                    DeadlineWheel* wheel = nullptr, Observed* observed = nullptr) {
    auto [client, clientPeer] = tcpPair();
    auto [backend, backendPeer] = tcpPair();
    clientFd_ = client.get();
    backendFd_ = backend.get();
    if (beforeStart) beforeStart(clientFd_, backendFd_);
    clientPeer_ = std::move(clientPeer);
    backendPeer_ = std::move(backendPeer);
    loop_ = test::epollLoop();
    event::spawn(*loop_, serve(client.release(), backend.release(), direction, wheel, observed, finished_));
    // Both directions waiting before a test begins.
    loop_->poll();
  }

  // Runs the relay until it has returned, or the bound has passed; true if it returned.
  bool runToEnd() {
    loop_->runFor(kBound);
    return finished_;
  }
  // Runs the relay, still pending, for a while.
  void runFor(std::chrono::milliseconds time) { loop_->runFor(time); }
  // Runs the relay, still pending, until done() holds or the bound has passed.
  bool runUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      loop_->runFor(2ms);
    }
    return true;
  }
  // Destroys the loop with whatever is pending on it.
  void destroyLoop() { loop_.reset(); }

  bool finished() const { return finished_; }
  int clientFd() const { return clientFd_; }
  int backendFd() const { return backendFd_; }
  UniqueFd& clientPeer() { return clientPeer_; }
  UniqueFd& backendPeer() { return backendPeer_; }

 private:
  bool finished_ = false;
  int clientFd_ = -1;
  int backendFd_ = -1;
  UniqueFd clientPeer_;
  UniqueFd backendPeer_;
  std::unique_ptr<event::Loop> loop_;  // destroyed first, with the relay's streams
};

// Runs the two peers' scripts on threads of their own while the relay runs on this one.
bool runWithPeers(RelayRig& rig, const std::function<void()>& onePeer, const std::function<void()>& otherPeer) {
  std::thread one(onePeer);
  std::thread other(otherPeer);
  const bool returned = rig.runToEnd();
  one.join();
  other.join();
  return returned;
}

// Lowers the soft descriptor limit to the lowest free descriptor for the life of the value, so
// that no new descriptor, and so no pipe, can be made.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

struct Path {
  const char* name;
  Direction direction;
};
const Path kPaths[] = {{"copy", copyDirection}, {"splice", spliceDirection}};

enum class Side { client, backend };
const char* sideName(Side side) { return side == Side::client ? "client" : "backend"; }

// The exchange of a client that sends its request and then ends its stream, while its
// backend answers only after it has seen that end (or the same with the roles turned round):
// the first end reaches the other peer as an end of stream, while the opposite direction still
// carries a whole answer. The relay closes nothing before both directions have ended, and then
// the backend before the client. With noNewDescriptors the relay runs unable to make any.
void expectHalfCloseExchange(Direction direction, Side first, bool noNewDescriptors = false,
                             Observed* observed = nullptr) {
  RelayRig rig(direction, {}, nullptr, observed);
  const CloseLog closes({rig.clientFd(), rig.backendFd()});
  UniqueFd& firstPeer = first == Side::client ? rig.clientPeer() : rig.backendPeer();
  UniqueFd& secondPeer = first == Side::client ? rig.backendPeer() : rig.clientPeer();
  const std::string request = pattern(100 * 1024 + 3, 'a');
  const std::string answer = pattern(1024 * 1024 + 7, 'A');
  Received answered, requested;
  std::vector<int> closedBeforeTheAnswer;
  std::optional<NoNewDescriptors> full;
  if (noNewDescriptors) {
    full.emplace();
    ASSERT_LT(::pipe2(std::array<int, 2>{}.data(), O_CLOEXEC), 0);
  }
  const bool returned = runWithPeers(
      rig,
      [&] {
        EXPECT_TRUE(sendAll(firstPeer.get(), request));
        EXPECT_EQ(::shutdown(firstPeer.get(), SHUT_WR), 0);
        answered = readToEnd(firstPeer.get());
      },
      [&] {
        requested = readToEnd(secondPeer.get());
        closedBeforeTheAnswer = closes.closed();
        EXPECT_TRUE(sendAll(secondPeer.get(), answer));
        EXPECT_EQ(::shutdown(secondPeer.get(), SHUT_WR), 0);
      });
  full.reset();
  EXPECT_TRUE(returned);
  EXPECT_EQ(requested.error, 0);
  EXPECT_TRUE(requested.bytes == request) << requested.bytes.size() << " of " << request.size() << " bytes";
  EXPECT_EQ(answered.error, 0);
  EXPECT_TRUE(answered.bytes == answer) << answered.bytes.size() << " of " << answer.size() << " bytes";
  EXPECT_TRUE(closedBeforeTheAnswer.empty());
  EXPECT_EQ(closes.closed(), (std::vector<int>{rig.backendFd(), rig.clientFd()}));
}

TEST(RelayEnd, EndOfStreamHalfClosesTheOtherSideWhileTheOppositeDirectionGoesOn) {
  for (const Path& path : kPaths) {
    for (Side first : {Side::client, Side::backend}) {
      SCOPED_TRACE(std::string(path.name) + ", the " + sideName(first) + " ends first");
      expectHalfCloseExchange(path.direction, first);
    }
  }
}

// A peer sends, the other reads it, then the first resets its connection. The other peer's
// side is shut down without its own doing: the relay returns while that peer has neither
// closed nor ended its stream, and it reads an end of stream.
void expectResetEndsBoth(Direction direction, Side failing, Observed* observed = nullptr) {
  RelayRig rig(direction, {}, nullptr, observed);
  const CloseLog closes({rig.clientFd(), rig.backendFd()});
  UniqueFd& failingPeer = failing == Side::client ? rig.clientPeer() : rig.backendPeer();
  UniqueFd& otherPeer = failing == Side::client ? rig.backendPeer() : rig.clientPeer();
  const std::string before = pattern(5000, 'k');
  std::atomic<bool> arrived{false};
  Received seen;
  const bool returned = runWithPeers(
      rig,
      [&] {
        EXPECT_TRUE(sendAll(failingPeer.get(), before));
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!arrived && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        resetPeer(failingPeer);
      },
      [&] {
        std::string got(before.size(), '\0');
        EXPECT_EQ(::recv(otherPeer.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, before);
        arrived = true;
        seen = readToEnd(otherPeer.get());
      });
  EXPECT_TRUE(returned);
  EXPECT_EQ(seen.error, 0);
  EXPECT_EQ(seen.bytes, "");
  EXPECT_EQ(closes.closed(), (std::vector<int>{rig.backendFd(), rig.clientFd()}));
}

TEST(RelayEnd, AFailureInEitherDirectionEndsBoth) {
  for (const Path& path : kPaths) {
    for (Side failing : {Side::client, Side::backend}) {
      SCOPED_TRACE(std::string(path.name) + ", the " + sideName(failing) + " resets");
      expectResetEndsBoth(path.direction, failing);
    }
  }
}

// Empties this thread's pipe pool, so that every splice burst needs a pipe of its own.
void emptyPipePool() {
  PipePool& pool = localPipePool();
  while (pool.idle() > 0) {
    auto taken = pool.take();
    taken.value.discard();
  }
}

// Whether every pipe in this thread's pool is empty; the pool is emptied.
bool pooledPipesEmpty() {
  bool empty = true;
  PipePool& pool = localPipePool();
  while (pool.idle() > 0) {
    auto taken = pool.take();
    int held = -1;
    if (::ioctl(taken.value.readEnd(), FIONREAD, &held) != 0 || held != 0) empty = false;
    taken.value.discard();
  }
  return empty;
}

// The n-th splice fails: the first one refused (EINVAL, ENOSYS) means copying instead, with the
// exchange as it would have been; any other failure, and a refusal once bytes have moved
// (the drain of the first burst, the second read), ends both directions. A pipe that may still
// hold bytes does not go back to the pool.
TEST(RelayEnd, SplicingFallsBackToCopyingOnlyWhenTheFirstSpliceIsRefused) {
  struct Case {
    int failAt;
    int err;
    Side first;
    bool copied;
  };
  const Case cases[] = {
      {0, EINVAL, Side::client, true},   {0, EINVAL, Side::backend, true}, {0, ENOSYS, Side::client, true},
      {0, EIO, Side::client, false},     {1, EINVAL, Side::client, false}, {2, EINVAL, Side::client, false},
      {1, EINVAL, Side::backend, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("splice " + std::to_string(c.failAt) + " fails with " + std::to_string(c.err) + ", the " +
                 sideName(c.first) + " sends first");
    emptyPipePool();
    const SpliceFault fault(c.failAt, c.err);
    if (c.copied) {
      expectHalfCloseExchange(spliceDirection, c.first);
      EXPECT_TRUE(fault.reached());
      continue;
    }
    RelayRig rig(spliceDirection);
    const CloseLog closes({rig.clientFd(), rig.backendFd()});
    UniqueFd& sender = c.first == Side::client ? rig.clientPeer() : rig.backendPeer();
    UniqueFd& receiver = c.first == Side::client ? rig.backendPeer() : rig.clientPeer();
    // Far more than the bursts copied before the first splice (each burst is copied until a
    // read fills the buffer), so that the failing splice comes while bytes are still to go.
    const std::string request = pattern(1024 * 1024, 'q');
    Received sent, received;
    const bool returned = runWithPeers(
        rig,
        [&] {
          sendAll(sender.get(), request);  // may fail part way once the relay has given up
          sent = readToEnd(sender.get());
        },
        [&] { received = readToEnd(receiver.get()); });
    EXPECT_TRUE(returned);
    // Neither peer ended its stream; each still sees one, from the relay.
    EXPECT_EQ(sent.error, 0);
    EXPECT_EQ(received.error, 0);
    EXPECT_LT(received.bytes.size(), request.size());
    EXPECT_EQ(request.compare(0, received.bytes.size(), received.bytes), 0);
    EXPECT_EQ(closes.closed(), (std::vector<int>{rig.backendFd(), rig.clientFd()}));
    EXPECT_TRUE(fault.reached());
    if (c.failAt == 1) {
      EXPECT_EQ(localPipePool().idle(), 0u);
    }
  }
}

TEST(RelayEnd, SplicingWithoutAPipeCopiesInstead) {
  for (Side first : {Side::client, Side::backend}) {
    SCOPED_TRACE(std::string("the ") + sideName(first) + " ends first");
    emptyPipePool();
    expectHalfCloseExchange(spliceDirection, first, true);
    EXPECT_EQ(localPipePool().idle(), 0u);  // no pipe was ever made
  }
}

// A direction that throws once its source has become readable, when that source is the stream
// on `throwingFd`; the other direction copies.
int throwingFd = -1;

event::Task<DirectionEnd> throwingDirection(Stream& from, Stream& to, Flow* flow) {
  if (from.fd() != throwingFd) co_return co_await copyDirection(from, to, flow);
  // As a real direction reads: a wait only after a read found nothing.
  std::array<char, 16> bytes{};
  for (ReadResult got = from.readSome(bytes); got.status == ReadStatus::wouldBlock; got = from.readSome(bytes)) {
    co_await from.readable(*got.dry);
  }
  throw std::runtime_error("test fault");
}

// Standard error into a file for the life of the value.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~CapturedStderr() {
    ::dup2(saved_.get(), STDERR_FILENO);
    std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() const {
    std::string out(static_cast<size_t>(::lseek(::fileno(file_), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(::fileno(file_), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  std::FILE* file_;
  UniqueFd saved_;
};

// In the relay's own direction (client to backend) and in the task that runs the other one:
// one warning, and both peers see their streams end although neither ended its own.
TEST(RelayEnd, AnExceptionInADirectionIsReportedAndEndsTheConnection) {
  for (Side throwing : {Side::client, Side::backend}) {
    SCOPED_TRACE(std::string("reading from the ") + sideName(throwing));
    RelayRig rig(throwingDirection, [&](int clientFd, int backendFd) {
      throwingFd = throwing == Side::client ? clientFd : backendFd;
    });
    const CloseLog closes({rig.clientFd(), rig.backendFd()});
    UniqueFd& source = throwing == Side::client ? rig.clientPeer() : rig.backendPeer();
    UniqueFd& other = throwing == Side::client ? rig.backendPeer() : rig.clientPeer();
    Received atSource, atOther;
    std::string warnings;
    bool returned = false;
    {
      const CapturedStderr captured;
      returned = runWithPeers(
          rig,
          [&] {
            EXPECT_TRUE(sendAll(source.get(), "x"));
            atSource = readToEnd(source.get());
          },
          [&] { atOther = readToEnd(other.get()); });
      warnings = captured.text();
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(warnings, "WARNING: Connection ended by an internal error: <test>.\n         Error: test fault.\n");
    EXPECT_EQ(atSource.error, 0);
    EXPECT_EQ(atOther.error, 0);
    EXPECT_EQ(atOther.bytes, "");
    EXPECT_EQ(closes.closed(), (std::vector<int>{rig.backendFd(), rig.clientFd()}));
  }
  throwingFd = -1;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Sends from `sender` until the relay is blocked writing to `full` (whose peer `fullPeer` reads
// nothing): the sender's sends are refused for a while with the relay running. Returns what
// was sent.
std::string fillUntilBlocked(RelayRig& rig, int full, int fullPeer, int sender) {
  const int small = 4096;
  ::setsockopt(full, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fullPeer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string chunk = pattern(64 * 1024, 'f');
  std::string sent;
  int refused = 0;
  EXPECT_TRUE(rig.runUntil([&] {
    const ssize_t n = ::send(sender, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent.append(chunk, 0, static_cast<size_t>(n));
    refused = n > 0 ? 0 : refused + 1;
    return refused > 20;
  }));
  return sent;
}

// The pipes open in this process.
int openPipes() {
  int pipes = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)).starts_with("pipe:")) ++pipes;
  }
  return pipes;
}

// A splice direction blocked on a destination that takes nothing holds no pipe (a stalled
// reader costs its connection no descriptors beyond the two sockets): what the destination could
// not take waits in a copy buffer, and the bytes arrive in order once the peer reads again.
TEST(RelaySplice, ABlockedDestinationHoldsNoPipe) {
  constexpr size_t kPrefix = 96 * 1024;
  for (Side full : {Side::client, Side::backend}) {
    SCOPED_TRACE(std::string("the ") + sideName(full) + " stops reading");
    emptyPipePool();
    RelayRig rig(spliceDirection);
    const int idlePipes = openPipes();
    UniqueFd& reader = full == Side::client ? rig.clientPeer() : rig.backendPeer();
    UniqueFd& sender = full == Side::client ? rig.backendPeer() : rig.clientPeer();
    const int fullFd = full == Side::client ? rig.clientFd() : rig.backendFd();
    const std::string sent = fillUntilBlocked(rig, fullFd, reader.get(), sender.get());
    ASSERT_GT(sent.size(), kPrefix);
    EXPECT_EQ(openPipes() - 2 * static_cast<int>(localPipePool().idle()), idlePipes);
    // What the full side's small window lets through in a second, the bytes that waited in the
    // relay among them.
    std::string got(kPrefix, '\0');
    std::atomic<bool> done{false};
    std::thread read([&] {
      size_t have = 0;
      while (have < got.size()) {
        const ssize_t n = ::recv(reader.get(), got.data() + have, got.size() - have, 0);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) have += static_cast<size_t>(n);
      }
      got.resize(have);
      done = true;
    });
    EXPECT_TRUE(rig.runUntil([&] { return done.load(); }));
    read.join();
    EXPECT_TRUE(got == sent.substr(0, kPrefix)) << got.size() << " of " << kPrefix << " bytes";
  }
}

// Whether a non-blocking read on fd finds its stream ended, with what came before read away.
bool endedNow(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// The loop destroyed with relays pending in each of their states, as when a worker ends with
// connections open: the relay never returns, and its streams are closed. The loop destroys the
// spawned tasks in the order they were spawned: the relay's frames first, with the streams, and
// then the task of the other direction, whose waits the closed streams completed. Under
// AddressSanitizer this is where a frame touching another that has gone would show.
TEST(RelayEnd, DestroyingTheLoopWithRelaysPendingClosesTheirStreams) {
  enum class State { idle, clientEnded, backendEnded, backendFull, clientFull };
  const std::pair<State, const char*> states[] = {{State::idle, "both directions idle"},
                                                  {State::clientEnded, "the client's direction ended"},
                                                  {State::backendEnded, "the backend's direction ended"},
                                                  {State::backendFull, "blocked on a full backend"},
                                                  {State::clientFull, "blocked on a full client"}};
  for (const Path& path : kPaths) {
    for (const auto& [state, name] : states) {
      SCOPED_TRACE(std::string(path.name) + ", " + name);
      RelayRig rig(path.direction);
      int peerEnded = -1;
      switch (state) {
        case State::idle:
          rig.runFor(20ms);
          break;
        case State::clientEnded:
          ::shutdown(rig.clientPeer().get(), SHUT_WR);
          peerEnded = rig.backendPeer().get();
          break;
        case State::backendEnded:
          ::shutdown(rig.backendPeer().get(), SHUT_WR);
          peerEnded = rig.clientPeer().get();
          break;
        case State::backendFull:
          fillUntilBlocked(rig, rig.backendFd(), rig.backendPeer().get(), rig.clientPeer().get());
          break;
        case State::clientFull:
          fillUntilBlocked(rig, rig.clientFd(), rig.clientPeer().get(), rig.backendPeer().get());
          break;
      }
      if (peerEnded >= 0) {
        EXPECT_TRUE(rig.runUntil([&] { return endedNow(peerEnded); }));
      }
      const int relayFds[] = {rig.clientFd(), rig.backendFd()};
      for (int fd : relayFds) EXPECT_TRUE(isOpen(fd));
      rig.destroyLoop();
      EXPECT_FALSE(rig.finished());
      for (int fd : relayFds) EXPECT_FALSE(isOpen(fd));
      // No pipe is held across a wait, so none went back to the pool with bytes in it.
      EXPECT_TRUE(pooledPipesEmpty());
    }
  }
}

// The idle clock of the relays with an idle time-out: whole seconds that a test moves on.
int64_t idleNow = 0;
int64_t idleTicks() { return idleNow; }

// Moves the idle clock on to `tick` second by second, expiring what falls due, as the wheel's
// timer would.
void advanceIdleClock(DeadlineWheel& wheel, int64_t tick) {
  while (idleNow < tick) wheel.expireUpTo(++idleNow);
}

// Sends bytes from one peer and runs the relay until the other peer has read them all.
void carry(RelayRig& rig, UniqueFd& from, UniqueFd& to, const std::string& bytes) {
  EXPECT_TRUE(sendAll(from.get(), bytes));
  std::string got;
  EXPECT_TRUE(rig.runUntil([&] {
    char buf[65536];
    const ssize_t n = ::recv(to.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= bytes.size();
  }));
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
}

// A relay with an idle time-out of kIdleSeconds, armed at second 1000, on a clock the test
// moves: bytes moving either way, also after a half-close, put the end off; once nothing has
// moved for the whole period both peers see their streams end, and the relay closes the
// backend, then the client. The wheel fires a deadline within the second after its period.
TEST(RelayIdle, AConnectionOnWhichNothingMovesForThePeriodIsEndedOnBothSides) {
  enum What { clientSends, backendSends, clientEnds, stillOpen, ended };
  struct Step {
    int64_t at;
    What what;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"silent", {{1005, stillOpen}, {1006, ended}}},
      {"bytes each way in turn",
       {{1003, clientSends}, {1008, stillOpen}, {1008, backendSends}, {1013, stillOpen}, {1014, ended}}},
      {"a large burst", {{1004, backendSends}, {1009, stillOpen}, {1010, ended}}},
      {"half-closed, the other direction moving",
       {{1000, clientEnds}, {1004, backendSends}, {1009, stillOpen}, {1010, ended}}},
      {"half-closed, nothing moving", {{1002, clientEnds}, {1005, stillOpen}, {1006, ended}}},
  };
  for (const Path& path : kPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      idleNow = 1000;
      DeadlineWheel wheel(idleTicks);
      RelayRig rig(path.direction, {}, &wheel);
      const CloseLog closes({rig.clientFd(), rig.backendFd()});
      const bool large = std::string_view(c.name) == "a large burst";
      for (const Step& step : c.steps) {
        advanceIdleClock(wheel, step.at);
        switch (step.what) {
          case clientSends:
            carry(rig, rig.clientPeer(), rig.backendPeer(), pattern(1000, 'c'));
            break;
          case backendSends:
            carry(rig, rig.backendPeer(), rig.clientPeer(), pattern(large ? 3 * 1024 * 1024 + 5 : 1000, 'b'));
            break;
          case clientEnds:
            ::shutdown(rig.clientPeer().get(), SHUT_WR);
            EXPECT_TRUE(rig.runUntil([&] { return endedNow(rig.backendPeer().get()); }));
            break;
          case stillOpen:
            rig.runFor(20ms);
            EXPECT_FALSE(rig.finished()) << "at second " << step.at;
            break;
          case ended: {
            EXPECT_TRUE(rig.runToEnd()) << "at second " << step.at;
            const Received atClient = readToEnd(rig.clientPeer().get());
            const Received atBackend = readToEnd(rig.backendPeer().get());
            EXPECT_EQ(atClient.error, 0);
            EXPECT_EQ(atClient.bytes, "");
            EXPECT_EQ(atBackend.error, 0);
            EXPECT_EQ(atBackend.bytes, "");
            EXPECT_EQ(closes.closed(), (std::vector<int>{rig.backendFd(), rig.clientFd()}));
            break;
          }
        }
      }
      EXPECT_EQ(wheel.armedCount(), 0u);
    }
  }
}

// What each relay tells: its tallies hold the bytes that went each way, the same as the live
// counters they feed, and its end says how the relay ended: closed after a clean end both ways,
// at the side that reset first, or at the idle time-out.
TEST(RelayEnd, TheRelaySaysHowItEndedAndWhatMovedEachWay) {
  using Kind = RelayEnd;
  struct Case {
    const char* name;
    std::function<void(Direction, Observed&)> run;
    Kind end;
    const char* error;
    uint64_t sent, received;
  };
  const Case cases[] = {
      {"the client ends first",
       [](Direction d, Observed& r) { expectHalfCloseExchange(d, Side::client, false, &r); },
       Kind::closed, "", 100 * 1024 + 3, 1024 * 1024 + 7},
      {"the backend ends first",
       [](Direction d, Observed& r) { expectHalfCloseExchange(d, Side::backend, false, &r); },
       Kind::closed, "", 1024 * 1024 + 7, 100 * 1024 + 3},
      {"the client resets", [](Direction d, Observed& r) { expectResetEndsBoth(d, Side::client, &r); },
       Kind::clientError, "read: Connection reset by peer", 5000, 0},
      {"the backend resets", [](Direction d, Observed& r) { expectResetEndsBoth(d, Side::backend, &r); },
       Kind::backendError, "read: Connection reset by peer", 0, 5000},
      {"nothing moves for the idle period",
       [](Direction d, Observed& r) {
         idleNow = 1000;
         DeadlineWheel wheel(idleTicks);
         RelayRig rig(d, {}, &wheel, &r);
         carry(rig, rig.clientPeer(), rig.backendPeer(), pattern(1000, 'c'));
         advanceIdleClock(wheel, 1000 + kIdleSeconds + 1);
         EXPECT_TRUE(rig.runToEnd());
       },
       Kind::idleTimeout, "", 1000, 0},
  };
  for (const Path& path : kPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      std::atomic<uint64_t> toBackend{0}, toClient{0};
      Observed observed;
      observed.traffic.fromClient.live = &toBackend;
      observed.traffic.fromBackend.live = &toClient;
      c.run(path.direction, observed);
      ASSERT_TRUE(observed.end.has_value());
      EXPECT_EQ(static_cast<int>(*observed.end), static_cast<int>(c.end));
      EXPECT_EQ(observed.traffic.fault, c.error);
      EXPECT_EQ(observed.traffic.fromClient.bytes, c.sent);
      EXPECT_EQ(observed.traffic.fromBackend.bytes, c.received);
      EXPECT_EQ(toBackend.load(), c.sent);
      EXPECT_EQ(toClient.load(), c.received);
    }
  }
}

}  // namespace
}  // namespace qm
