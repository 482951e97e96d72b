// Health checks of backends, run by the checker process of a set of workers.
#include "tunnel/upstream/healthcheck.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <variant>

#include "common/leakcheck.h"
#include "tunnel/event/connect.h"
#include "tunnel/event/epoll.h"
#include "tunnel/event/race.h"
#include "tunnel/event/signals.h"
#include "tunnel/event/signalset.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"
#include "tunnel/upstream/lookup.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

Error dialError(std::error_code ec, const std::string& address) { return Error::fromCode(ec, "dial tcp " + address); }

// Accepted means up. The socket closes as this returns, with an orderly end rather than a reset,
// which a backend would log as an error.
event::Task<Error> connectOnce(const Backend& backend) {
  auto addresses = co_await backendAddresses(backend);
  if (addresses.error) co_return addresses.error;
  event::Loop& loop = co_await event::thisLoop();
  Error last = dialError(std::make_error_code(std::errc::address_not_available), backend.address);
  for (const SocketAddress& address : addresses.value) {
    event::Descriptor socket(loop);
    const std::error_code ec = co_await connectTo(socket, address, false);
    if (!ec) co_return Error();
    last = dialError(ec, backend.address);
    if (ec == std::errc::operation_canceled) break;
  }
  co_return last;
}

// The checker has a few connections and no deadline wheel: a sleep bounds each check.
event::Task<void> checkTimeout(Clock::duration delay) { co_await event::sleepFor(delay); }

// One backend's checks, one after another, each due an interval after the one before began.
event::Task<void> checkForEver(const BackendPlan& plan, size_t tunnel, size_t backend, const BackendStates& states) {
  const auto interval = std::chrono::seconds(plan.checkIntervalSeconds);
  const auto timeout = std::chrono::seconds(plan.checkTimeoutSeconds);
  event::Loop& loop = co_await event::thisLoop();
  auto due = loop.now();
  for (;;) {
    const Error failed = co_await checkBackend(plan.list[backend], timeout);
    states.recordCheck(tunnel, backend, !failed, monotonicNow());
    due = std::max(due + interval, loop.now());  // one that overran its interval: the next at once
    if (const std::error_code ec = co_await event::sleepUntil(due); ec) co_return;
  }
}

// Takes the signals from a signalfd: blocked, so that the kernel delivers none of them.
void takeOver(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Ends the loop at the first of the signals.
event::Task<void> endOnSignal(event::SignalSet& signals, event::Loop& loop) {
  co_await signals.next();
  loop.stop();
}

}  // namespace

event::Task<Error> checkBackend(const Backend& backend, std::chrono::seconds timeout) {
  auto outcome = co_await event::race(connectOnce(backend), checkTimeout(timeout));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return dialError(std::make_error_code(std::errc::timed_out), backend.address);
}

event::Task<void> checkBackends(const std::vector<BackendPlan>& tunnels, const BackendStates& states) {
  event::Loop& loop = co_await event::thisLoop();
  for (size_t t = 0; t < tunnels.size() && t < states.tunnels(); ++t) {
    if (tunnels[t].checkIntervalSeconds <= 0) continue;
    for (size_t b = 0; b < tunnels[t].list.size() && b < states.backends(t); ++b) {
      event::spawn(loop, checkForEver(tunnels[t], t, b, states));
    }
  }
  co_await event::sleepUntil(Clock::time_point::max());
}

void runHealthChecks(const std::vector<BackendPlan>& tunnels, const BackendStates& states) {
  takeOver({SIGTERM, kDrainSignal});
  auto poller = event::EpollPoller::open();
  if (poller.error) std::_Exit(1);
  event::Loop loop(std::move(poller.value));
  event::SignalSet end(loop);
  for (const int signal : {SIGTERM, kDrainSignal}) {
    if (end.add(signal)) std::_Exit(1);
  }
  event::spawn(loop, endOnSignal(end, loop));
  event::spawn(loop, checkBackends(tunnels, states));
  loop.run();
  checkLeaksNow();
  std::_Exit(0);
}

}  // namespace qm
