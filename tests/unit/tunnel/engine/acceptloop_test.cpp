// The accept loops against a real listening socket: a backlog that one readiness does not
// empty is taken all the same, by one worker or by several sharing the socket, each on a
// loop of its own as worker processes are; every run of the loops is bounded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/fd.h"
#include "support/eventloop.h"
#include "support/tcppair.h"
#include "tunnel/engine/acceptloop.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One worker process's share: its loop, its wheel of deadlines and its accept loops.
struct Worker {
  std::unique_ptr<event::Loop> loop = test::epollLoop();
  DeadlineWheel deadlines{*loop};
  WorkerListeners listeners;

  // Runs what is ready, the poller's events included, until nothing is: the loops then wait.
  void settle() { loop->poll(); }
};

std::vector<ListeningTunnel> tunnelOn(test::LoopbackListener& listening, const test::LoopbackListener& backend) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = listening.port();
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = backend.port();
  PlanBuild build = buildPlan(t, Reporter(true));
  EXPECT_FALSE(build.failure);
  std::vector<ListeningTunnel> tunnels;
  tunnels.push_back(ListeningTunnel{std::move(build.plan), std::move(listening.fd)});
  return tunnels;
}

// Runs the workers' loops in turns until `done` says so or 5 s have passed.
template <class Done>
void runWorkers(std::vector<std::unique_ptr<Worker>>& workers, Done done) {
  const auto until = Clock::now() + 5s;
  while (!done() && Clock::now() < until) {
    for (auto& worker : workers) {
      worker->loop->runFor(5ms);
    }
  }
}

TEST(AcceptLoop, EveryQueuedClientIsTakenThoughOneReadinessLeavesSomeQueued) {
  struct Case {
    const char* name;
    size_t workers;
    bool shared;
    size_t clients;
    bool queuedBeforeStart;  // else the clients come while the loops wait on an empty backlog
  };
  const Case cases[] = {
      // Each worker sees one event for the three, and takes one client per readiness.
      {"two workers sharing the socket, clients come while they wait", 2, true, 3, false},
      {"two workers sharing the socket, clients queued before they start", 2, true, 3, true},
      // More than the 32 a lone worker takes per readiness.
      {"a lone worker, more clients than its batch", 1, false, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackListener listening = test::loopbackListener(SOMAXCONN);
    const test::LoopbackListener backend = test::loopbackListener(SOMAXCONN);
    ASSERT_EQ(::fcntl(backend.fd.get(), F_SETFL, O_NONBLOCK), 0);
    std::vector<UniqueFd> clients;
    const auto queueClients = [&] {
      for (size_t i = 0; i < c.clients; ++i) clients.push_back(test::connectTo(listening));
    };
    const std::vector<ListeningTunnel> tunnels = tunnelOn(listening, backend);
    if (c.queuedBeforeStart) queueClients();
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t index = 0; index < c.workers; ++index) {
      Worker& worker = *workers.emplace_back(std::make_unique<Worker>());
      WorkerPlace place;
      place.sharedWithOthers = c.shared;
      place.index = index;
      place.deadlines = &worker.deadlines;
      ASSERT_FALSE(worker.listeners.serve(*worker.loop, tunnels, place));
      worker.settle();
    }
    if (!c.queuedBeforeStart) queueClients();

    // Each client taken is dialled through to the backend, where it is counted.
    std::vector<UniqueFd> served;
    runWorkers(workers, [&] {
      for (UniqueFd fd; (fd = UniqueFd(::accept4(backend.fd.get(), nullptr, nullptr, SOCK_CLOEXEC))).valid();) {
        served.push_back(std::move(fd));
      }
      return served.size() == c.clients;
    });
    EXPECT_EQ(served.size(), c.clients) << "clients left in the backlog";

    // The peers' ends end the connections taken; then the loops, once told to stop.
    clients.clear();
    served.clear();
    size_t idle = 0;
    for (auto& worker : workers) worker->listeners.stopAccepting([&idle] { ++idle; });
    runWorkers(workers, [&] { return idle == workers.size(); });
    EXPECT_EQ(idle, workers.size()) << "connections still open after their peers closed";
    for (auto& worker : workers) worker->settle();
  }
}

}  // namespace
}  // namespace qm
