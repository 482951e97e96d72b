// Health checks of backends against local sockets: a check's verdicts, a backend going down and
// coming back while checked, tunnels without checks left alone, and the checker process that
// shares its results and ends on the set's signals.
#include "tunnel/upstream/healthcheck.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "support/child.h"
#include "support/eventloop.h"
#include "tunnel/process/workers.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(10);

// A loopback port of this test's: a bound socket holds it while nothing listens (a connection
// is refused), so that nobody else takes it between a close and the next listen.
class LocalPort {
 public:
  LocalPort() : holder_(reusableSocket()) {
    sockaddr_in address = loopback(0);
    if (::bind(holder_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "bind: " << std::strerror(errno);
      return;
    }
    socklen_t size = sizeof address;
    ::getsockname(holder_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Listens with room for `backlog` + 1 connections nobody accepts.
  void open(int backlog = SOMAXCONN) {
    listener_ = reusableSocket();
    sockaddr_in address = loopback(port_);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), backlog) != 0) {
      ADD_FAILURE() << "listen on " << port_ << ": " << std::strerror(errno);
    }
  }
  void close() { listener_.reset(); }

  // Connections made and waiting to be accepted.
  uint32_t queued() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_unacked;  // a listening socket's accept queue
  }

 private:
  static UniqueFd reusableSocket() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    return fd;
  }
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  UniqueFd holder_;
  UniqueFd listener_;
  uint16_t port_ = 0;
};

Backend backendAt(const std::string& host, int32_t port) {
  TCPConnect connect;
  connect.Addr = host;
  connect.Port = port;
  return planBackends(connect).list.front();
}

BackendPlan checkedPlan(const std::vector<const LocalPort*>& ports, int32_t interval) {
  TCPConnect connect;
  connect.Addr = "127.0.0.1";
  connect.Port = ports.front()->port();
  connect.Backends.emplace();
  for (size_t i = 1; i < ports.size(); ++i) connect.Backends->push_back({"127.0.0.1", ports[i]->port()});
  if (interval > 0) connect.CheckInterval.emplace(interval);
  return planBackends(connect);
}

event::Task<void> keepVerdict(const Backend& backend, std::chrono::seconds timeout, std::optional<Error>& verdict) {
  verdict = co_await checkBackend(backend, timeout);
}

std::string checkOnce(const Backend& backend, std::chrono::seconds timeout) {
  const std::unique_ptr<event::Loop> loop = test::epollLoop();
  std::optional<Error> verdict;
  event::spawn(*loop, keepVerdict(backend, timeout, verdict));
  loop->runFor(timeout + kLimit);
  if (!verdict) return "no verdict";
  return verdict->text();
}

TEST(BackendChecks, AcceptedPassesRefusedUnusableAndSilentFail) {
  LocalPort open, refusing, full;
  open.open();
  full.open(0);
  // One connection nobody accepts fills a queue of 0: the next handshake gets no answer.
  UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(full.port());
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  const auto deadline = Clock::now() + kLimit;
  while (full.queued() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(full.queued(), 1u);

  struct Case {
    Backend backend;
    std::string verdict;
  };
  const Case cases[] = {
      {backendAt("127.0.0.1", open.port()), ""},
      // A name, each of its addresses in turn: ::1 refuses, 127.0.0.1 accepts.
      {backendAt("localhost", open.port()), ""},
      {backendAt("127.0.0.1", refusing.port()), "dial tcp " + refusing.address() + ": Connection refused"},
      {backendAt("127.0.0.1", 70000), "dial tcp address 127.0.0.1:70000: invalid port"},
      {backendAt("127.0.0.1", full.port()), "dial tcp " + full.address() + ": Connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend.address);
    EXPECT_EQ(checkOnce(c.backend, std::chrono::seconds(1)), c.verdict);
  }
  EXPECT_EQ(open.queued(), 2u);  // both passing checks reached this listener
}

// Runs the loop until `done` holds, at most kLimit.
bool runUntil(event::Loop& loop, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kLimit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    loop.runFor(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(BackendChecks, ABackendClosedGoesDownAndReopenedComesBack) {
  LocalPort first, second, unchecked;
  first.open();
  unchecked.open();  // never dialled: no check interval
  const std::vector<BackendPlan> plans = {checkedPlan({&first, &second}, 1), checkedPlan({&unchecked}, 0)};
  BackendStates states = std::move(BackendStates::map({layoutOf(plans[0]), layoutOf(plans[1])}, 1).value);
  ASSERT_TRUE(states.mapped());
  const std::unique_ptr<event::Loop> loop = test::epollLoop();
  event::Loop& io = *loop;
  event::spawn(io, checkBackends(plans, states));
  const auto checkedUp = [&](size_t backend) {
    const CheckResult last = states.lastCheck(0, backend);
    return last.checked && last.passed;
  };

  ASSERT_TRUE(runUntil(io, [&] { return checkedUp(0) && states.lastCheck(0, 1).checked; }));
  EXPECT_TRUE(states.isUp(0, 0, monotonicNow()));
  EXPECT_FALSE(states.isUp(0, 1, monotonicNow()));  // nothing listens there
  EXPECT_EQ(states.dialOrder(0, Balance::failover, monotonicNow()), (std::vector<size_t>{0, 1}));

  first.close();
  ASSERT_TRUE(runUntil(io, [&] { return !states.isUp(0, 0, monotonicNow()); }));
  EXPECT_FALSE(checkedUp(0));
  first.open();
  ASSERT_TRUE(runUntil(io, [&] { return states.isUp(0, 0, monotonicNow()); }));
  EXPECT_TRUE(checkedUp(0));
  EXPECT_FALSE(states.lastCheck(1, 0).checked);
  EXPECT_EQ(unchecked.queued(), 0u);
}

// The checker as the daemon forks it, in a process of its own: its results reach the block of
// the process that mapped it, and each signal that ends a set ends it cleanly.
TEST(BackendChecks, CheckerProcessSharesResultsAndEndsOnTheSetsSignals) {
  for (const int signal : {SIGTERM, kDrainSignal}) {
    SCOPED_TRACE(strsignal(signal));
    LocalPort up, down;
    up.open();
    const std::vector<BackendPlan> plans = {checkedPlan({&up, &down}, 1)};
    BackendStates states = std::move(BackendStates::map({layoutOf(plans[0])}, 1).value);
    ASSERT_TRUE(states.mapped());
    // Blocked as in the daemon's children: the checker lets in what ends it.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, kDrainSignal);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      runHealthChecks(plans, states);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_GT(pid, 0) << std::strerror(errno);

    const auto deadline = Clock::now() + kLimit;
    while (!(states.lastCheck(0, 0).checked && states.lastCheck(0, 1).checked) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(states.lastCheck(0, 0).passed);
    EXPECT_TRUE(states.lastCheck(0, 1).checked);
    EXPECT_FALSE(states.isUp(0, 1, monotonicNow()));
    ::kill(pid, signal);
    const std::optional<int> status = test::waitChild(pid, kLimit);
    if (!status) {
      ADD_FAILURE() << "the checker did not end";
      test::endChild(pid);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }
}

}  // namespace
}  // namespace qm
