// The dial of a tunnel's backends against local sockets: the order the shared states give, the
// marks a failed dial leaves, the error of the last backend, and the count of open connections
// that a dialled stream holds until it goes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "support/eventloop.h"
#include "tunnel/engine/connection.h"

namespace qm {
namespace {

// A loopback port held by a bound socket; it accepts connections (into its queue) only once
// listening.
class Port {
 public:
  explicit Port(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listening && ::listen(fd_.get(), SOMAXCONN) != 0)) {
      ADD_FAILURE() << std::strerror(errno);
    }
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  int32_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd fd_;
  int32_t port_ = 0;
};

std::unique_ptr<TunnelPlan> planOf(const std::vector<const Port*>& ports, const std::string& balance) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = ports.front()->port();
  t.Connect.Timeout = 5;
  t.Connect.Backends.emplace();
  for (size_t i = 1; i < ports.size(); ++i) t.Connect.Backends->push_back({"127.0.0.1", ports[i]->port()});
  t.Connect.Balance.emplace(balance);
  PlanBuild build = buildPlan(t, Reporter(true));
  EXPECT_FALSE(build.failure);
  return std::move(build.plan);
}

// The stream handed back needs its loop after the dial: one loop for every dial here.
Dialled dial(const TunnelPlan& plan, BackendShare share) {
  static const std::unique_ptr<event::Loop> loop = test::epollLoop();
  DeadlineWheel deadlines(*loop);
  return test::runTask(*loop, dialBackend(plan, deadlines, nullptr, share));
}

std::string peerOf(Dialled& dialled) {
  if (!dialled.stream) return "";
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ::getpeername(dialled.stream->fd(), reinterpret_cast<sockaddr*>(&peer), &size);
  return "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
}

TEST(BackendDial, TriesTheBackendsInTheStatesOrderAndMarksTheFailedDown) {
  const Port refusing(false), open(true), other(true), alsoRefusing(false);
  struct Case {
    const char* name;
    std::vector<const Port*> ports;
    std::vector<size_t> downBefore;  // marked down before the dial
    const Port* served;              // null: every backend fails
    std::vector<bool> upAfter;
  };
  const Case cases[] = {
      {"the first refuses", {&refusing, &open}, {}, &open, {false, true}},
      {"the first is down: the next first", {&open, &other}, {0}, &other, {false, true}},
      // Serving does not bring it back: only its time or a check does.
      {"every one up is refused: the down one still tried", {&refusing, &other, &alsoRefusing}, {1}, &other,
       {false, false, false}},
      {"every one fails", {&refusing, &alsoRefusing}, {}, nullptr, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = planOf(c.ports, "failover");
    auto mapped = BackendStates::map({layoutOf(plan->backends)}, 2);
    ASSERT_FALSE(mapped.error);
    const BackendStates& states = mapped.value;
    for (size_t b : c.downBefore) states.markDown(0, b, monotonicNow());
    {
      Dialled dialled = dial(*plan, BackendShare{&states, 0, 1});
      if (!c.served) {
        EXPECT_FALSE(dialled.stream);
        EXPECT_EQ(dialled.error.text(), "dial tcp " + c.ports.back()->address() + ": Connection refused");
      } else {
        ASSERT_FALSE(dialled.error) << dialled.error.text();
        EXPECT_EQ(peerOf(dialled), c.served->address());
      }
      for (size_t b = 0; b < c.ports.size(); ++b) {
        EXPECT_EQ(states.isUp(0, b, monotonicNow()), c.upAfter[b]) << b;
        // The stream holds its backend's count of open connections.
        const bool holds = c.served && c.ports[b] == c.served;
        EXPECT_EQ(states.openConnections(0, b), holds ? 1 : 0) << b;
      }
      // A hold moved along keeps the count once.
      Dialled moved = std::move(dialled);
      for (size_t b = 0; b < c.ports.size(); ++b) {
        EXPECT_EQ(states.openConnections(0, b), c.served && c.ports[b] == c.served ? 1 : 0) << b;
      }
    }
    for (size_t b = 0; b < c.ports.size(); ++b) EXPECT_EQ(states.openConnections(0, b), 0) << b;
  }
}

TEST(BackendDial, WithoutStatesTheOneBackendIsDialledAsItStands) {
  const Port open(true), refusing(false);
  for (const Port* port : {&open, &refusing}) {
    const auto plan = planOf({port}, "failover");
    Dialled dialled = dial(*plan, {});
    EXPECT_EQ(static_cast<bool>(dialled.stream), port == &open);
    if (port == &refusing) {
      EXPECT_EQ(dialled.error.text(), "dial tcp " + port->address() + ": Connection refused");
    }
  }
}

TEST(BackendDial, RoundRobinTurnsOverTheBackendsThatAreUp) {
  const Port a(true), b(true), c(true);
  const auto plan = planOf({&a, &b, &c}, "round-robin");
  auto mapped = BackendStates::map({layoutOf(plan->backends)}, 1);
  ASSERT_FALSE(mapped.error);
  std::vector<std::string> served;
  for (int i = 0; i < 6; ++i) {
    Dialled dialled = dial(*plan, BackendShare{&mapped.value, 0, 0});
    served.push_back(peerOf(dialled));
  }
  EXPECT_EQ(served, (std::vector<std::string>{a.address(), b.address(), c.address(), a.address(), b.address(),
                                              c.address()}));
}

}  // namespace
}  // namespace qm
