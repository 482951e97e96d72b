// Health checks of backends, run by the checker process of a set of workers.
#include "tunnel/upstream/healthcheck.h"

#include <pthread.h>

#include <asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <tuple>
#include <variant>

#include "common/leakcheck.h"
#include "tunnel/event/signals.h"
#include "tunnel/upstream/lookup.h"

namespace qm {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Error dialError(std::error_code ec, const std::string& address) { return Error::fromCode(ec, "dial tcp " + address); }

// Accepted means up. The socket closes as this returns, with an orderly end rather than a reset,
// which a backend would log as an error.
net::awaitable<Error> connectOnce(const Backend& backend) {
  auto endpoints = co_await backendEndpoints(backend);
  if (endpoints.error) co_return endpoints.error;
  const auto executor = co_await asio::this_coro::executor;
  Error last = dialError(std::make_error_code(std::errc::address_not_available), backend.address);
  for (const tcp::endpoint& endpoint : endpoints.value) {
    net::Socket socket(executor);
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) std::tie(ec) = co_await socket.async_connect(endpoint, net::useTuple);
    if (!ec) co_return Error();
    last = dialError(ec, backend.address);
    if (ec == asio::error::operation_aborted) break;
  }
  co_return last;
}

// The checker has a few connections and no deadline wheel: a timer bounds each check.
net::awaitable<void> sleepFor(Clock::duration delay) {
  net::Timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(net::useTuple);
}

// One backend's checks, one after another, each due an interval after the one before began.
net::awaitable<void> checkForEver(const BackendPlan& plan, size_t tunnel, size_t backend, const BackendStates& states) {
  const auto interval = std::chrono::seconds(plan.checkIntervalSeconds);
  const auto timeout = std::chrono::seconds(plan.checkTimeoutSeconds);
  net::Timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    const Error failed = co_await checkBackend(plan.list[backend], timeout);
    states.recordCheck(tunnel, backend, !failed, monotonicNow());
    due = std::max(due + interval, Clock::now());  // one that overran its interval: the next at once
    timer.expires_at(due);
    const auto [ec] = co_await timer.async_wait(net::useTuple);
    if (ec) co_return;
  }
}

void letIn(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

net::awaitable<Error> checkBackend(const Backend& backend, std::chrono::seconds timeout) {
  auto outcome = co_await (connectOnce(backend) || sleepFor(timeout));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return dialError(std::make_error_code(std::errc::timed_out), backend.address);
}

net::awaitable<void> checkBackends(const std::vector<BackendPlan>& tunnels, const BackendStates& states) {
  const auto executor = co_await asio::this_coro::executor;
  for (size_t t = 0; t < tunnels.size() && t < states.tunnels(); ++t) {
    if (tunnels[t].checkIntervalSeconds <= 0) continue;
    for (size_t b = 0; b < tunnels[t].list.size() && b < states.backends(t); ++b) {
      asio::co_spawn(executor, checkForEver(tunnels[t], t, b, states), asio::detached);
    }
  }
  net::Timer never(executor, Clock::time_point::max());
  co_await never.async_wait(net::useTuple);
}

void runHealthChecks(const std::vector<BackendPlan>& tunnels, const BackendStates& states) {
  asio::io_context io(1);
  asio::signal_set end(io, SIGTERM, kDrainSignal);
  end.async_wait([&io](std::error_code, int) { io.stop(); });
  letIn({SIGTERM, kDrainSignal});
  asio::co_spawn(io, checkBackends(tunnels, states), asio::detached);
  io.run();
  checkLeaksNow();
  std::_Exit(0);
}

}  // namespace qm
