// The accept loops of a worker: every tunnel's listening socket, and the connections taken.
#include "tunnel/engine/acceptloop.h"

#include "tunnel/event/readiness.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include "tunnel/engine/connection.h"
#include "tunnel/event/net.h"
#include "tunnel/event/readiness.h"

namespace qm {

// One worker's hold on a tunnel's connection limit. The accept loop stops awaiting the
// listening socket while the tunnel is at its limit (new clients wait in the backlog) and
// looks again after a pause that doubles from 5 ms to 100 ms, since a connection that ends on
// another worker tells this one nothing; one that ends here wakes it at once.
struct TunnelGate {
  TunnelGate(const ConnectionCounts& counts, size_t tunnel, size_t worker, int32_t limit, const net::Executor& executor)
      : places(counts, tunnel, worker, limit), wake(executor) {}

  void connectionEnded() {
    places.release();
    if (paused) wake.cancel();
  }

  ConnectionGate places;
  net::Timer wake;
  bool paused = false;
};

namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// Connections taken per readiness of the listening socket before others get a turn.
constexpr int kAcceptBatch = 32;
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{1000};

milliseconds nextPause(milliseconds pause) { return pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause); }

std::string exceptionText(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Where an exception that escaped a connection's task lands: the connection is over (its
// frame, and with it both sockets, is gone), and the fault is said, not swallowed.
void reportEscaped(const TunnelPlan& plan, const std::exception_ptr& escaped) {
  if (!escaped) return;
  plan.reporter.warnIf(Error::fromText(exceptionText(escaped)), "Connection ended by an internal error: %s.",
                       plan.label);
}

constexpr milliseconds kFirstLimitPause{5};
constexpr milliseconds kLongestLimitPause{100};

int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns once the tunnel is below its limit, and whether it had to wait. Each look that finds
// it at the limit counts as a sighting, so a spell at the limit lasts, for the warning, until
// its last look.
net::awaitable<bool> awaitBelowLimit(TunnelGate& gate, const TunnelPlan& plan) {
  milliseconds pause = kFirstLimitPause;
  bool waited = false;
  while (gate.places.atLimit()) {
    if (gate.places.sawAtLimit(monotonicNanos())) {
      plan.reporter.warn("Tunnel %s reached its limit of %d connections.", plan.label, gate.places.limit());
    }
    gate.paused = waited = true;
    gate.wake.expires_after(pause);
    co_await gate.wake.async_wait(net::useTuple);
    gate.paused = false;
    pause = std::min(pause * 2, kLongestLimitPause);
  }
  co_return waited;
}

// What one accept loop hands each connection it takes.
struct LoopPlace {
  const ListeningTunnel& tunnel;
  DeadlineWheel& deadlines;
  TunnelGate* gate;           // the tunnel has a connection limit
  TunnelCounters* counters;   // the metrics are served
  WorkerListeners& listeners;
  BackendShare backends;
};

// A record only for a connection that is logged or counted. It belongs to the task's end, which
// finishes it however the task ended.
std::unique_ptr<ConnectionRecord> recordFor(const LoopPlace& place, const PeerAddress& client) {
  ConnectionLog& log = place.listeners.log();
  if (!place.counters && log.form() == AccessLogForm::none) return nullptr;
  const TunnelPlan& plan = *place.tunnel.plan;
  return std::make_unique<ConnectionRecord>(log, plan.label, place.counters, client, plan.serverCtx != nullptr);
}

void startConnection(const net::Executor& executor, UniqueFd accepted, const PeerAddress& client,
                     const LoopPlace& place) {
  const TunnelPlan& plan = *place.tunnel.plan;
  place.listeners.connectionStarted();
  std::unique_ptr<ConnectionRecord> record = recordFor(place, client);
  ConnectionRecord* noted = record.get();
  asio::co_spawn(executor, handleConn(std::move(accepted), place.tunnel.ipv6, plan, place.deadlines, noted, place.backends),
                 [&plan, gate = place.gate, &listeners = place.listeners,
                  record = std::move(record)](std::exception_ptr escaped) {
                   if (record) {
                     if (escaped) record->failUnconcluded(exceptionText(escaped));
                     record->finish();
                   }
                   if (gate) gate->connectionEnded();
                   reportEscaped(plan, escaped);
                   listeners.connectionEnded();
                 });
}

// Accepts for ever on this worker's copy of the listening socket; the connections run on the
// same worker. Workers that share the socket take one connection per readiness, so that a
// connection goes to whichever worker is idle first rather than a batch to the first awake;
// a lone worker takes a batch. A failed accept (no descriptor left, say) is reported and
// followed by a pause that doubles up to a second, so that a full descriptor table does not
// spin a core. A tunnel with a limit takes a place before each accept; when the limit stopped
// the loop, the clients that came meanwhile announced themselves to nobody, so the loop
// accepts before it awaits readiness again, until the backlog is empty. After every wait the
// loop looks whether the worker stopped accepting, which closed the socket under it.
net::awaitable<void> acceptLoop(net::Acceptor& acceptor, int batch, LoopPlace place) {
  const ListeningTunnel& tunnel = place.tunnel;
  TunnelGate* const gate = place.gate;
  WorkerListeners& listeners = place.listeners;
  const int fd = acceptor.native_handle();
  const auto executor = acceptor.get_executor();
  net::Timer timer(executor);
  milliseconds pause{0};
  bool backlogUnseen = false;
  net::Reactor* const reactor = net::reactorOf(acceptor);
  net::EdgeState edge;
  // The loop's accept4 calls must not block; the edge waits leave that to this.
  if (const std::error_code ec = net::ensureNonBlocking(acceptor); ec) {
    tunnel.plan->reporter.warnIf(Error::fromCode(ec, "accept tcp " + tunnel.plan->listenAddress),
                                 "Failed to build connect from client: %s.", tunnel.plan->label);
  }
  // The last batch ended on an empty backlog (as a fresh registration counts): every client
  // since has raised an edge, and the wait needs no re-arming. After a batch that stopped
  // short of the end, the re-arming wait reports the clients still queued.
  bool emptiedBefore = true;
  for (;;) {
    if (gate && co_await awaitBelowLimit(*gate, *tunnel.plan)) backlogUnseen = true;
    if (listeners.stopped()) co_return;
    const bool draining = std::exchange(backlogUnseen, false);
    std::error_code ec;
    if (!draining && emptiedBefore) {
      std::tie(ec) = co_await net::edgeReady(reactor, acceptor, net::Acceptor::wait_read, edge);
    } else if (!draining) {
      std::tie(ec) = co_await acceptor.async_wait(net::Acceptor::wait_read, net::useTuple);
    }
    if (listeners.stopped()) co_return;
    bool emptied = false;
    for (int taken = 0; !ec && taken < (draining ? kAcceptBatch : batch); ++taken) {
      if (gate && !gate->places.reserve()) {
        backlogUnseen = true;
        break;
      }
      PeerAddress client;
      socklen_t size = sizeof client.addr;
      UniqueFd peer(::accept4(fd, &client.addr.any, &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (peer.valid()) {
        pause = milliseconds{0};
        startConnection(executor, std::move(peer), client, place);
        continue;
      }
      if (gate) gate->places.release();
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        emptied = true;
        break;
      } else if (errno != EINTR && errno != ECONNABORTED) {  // a connection gone before accept is none
        ec = std::error_code(errno, std::generic_category());
      }
    }
    if (draining && !emptied && !ec) backlogUnseen = true;  // the batch ended before the backlog did
    emptiedBefore = emptied;
    if (!ec) continue;
    tunnel.plan->reporter.warnIf(Error::fromCode(ec, "accept tcp " + tunnel.plan->listenAddress),
                                 "Failed to build connect from client: %s.", tunnel.plan->label);
    pause = nextPause(pause);
    timer.expires_after(pause);
    co_await timer.async_wait(net::useTuple);
    if (listeners.stopped()) co_return;
    if (gate) backlogUnseen = true;  // a client it failed to take is still there, and announced
  }
}

// An accept loop that ends by an exception is a fault of ours: the worker says so and ends
// abnormally, and the supervisor starts another in its place.
void acceptLoopEnded(const TunnelPlan& plan, const std::exception_ptr& escaped) {
  if (!escaped) return;
  plan.reporter.warnIf(Error::fromText(exceptionText(escaped)), "Accept loop ended by an internal error: %s.",
                       plan.label);
  std::abort();
}

// The block holds every tunnel of the set, in order.
BackendShare backendShare(const WorkerPlace& place, size_t tunnel) {
  if (!place.backends || !place.backends->mapped() || tunnel >= place.backends->tunnels()) return {};
  return BackendShare{place.backends, static_cast<uint32_t>(tunnel), static_cast<uint32_t>(place.index)};
}

}  // namespace

// The first acceptor makes the context's poll, event and timer descriptors, before the worker
// takes any connection: made later, with the table full, Asio would throw there and the
// accepted descriptor would be lost with it.
Error WorkerListeners::serve(asio::io_context& io, const std::vector<ListeningTunnel>& tunnels,
                             const WorkerPlace& place) {
  const int batch = place.sharedWithOthers ? 1 : kAcceptBatch;
  log_.setForm(place.accessLog);
  for (size_t index = 0; index < tunnels.size(); ++index) {
    const ListeningTunnel& tunnel = tunnels[index];
    // Each worker's acceptor owns a duplicate, so the supervisor's descriptor stays its own.
    UniqueFd own(::fcntl(tunnel.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return Error::fromErrno(errno, "duplicate listening socket " + tunnel.plan->listenAddress);
    auto acceptor = std::make_unique<net::Acceptor>(io);
    std::error_code ec;
    acceptor->assign(tunnel.ipv6 ? tcp::v6() : tcp::v4(), own.get(), ec);
    if (ec) return Error::fromCode(ec, "listen on " + tunnel.plan->listenAddress);
    own.release();
    net::Acceptor& listening = *acceptors_.emplace_back(std::move(acceptor));
    const TunnelPlan& plan = *tunnel.plan;
    TunnelGate* gate = nullptr;
    if (plan.maxConnections > 0 && place.counts && place.counts->mapped()) {
      gate = gates_.emplace_back(std::make_unique<TunnelGate>(*place.counts, index, place.index, plan.maxConnections,
                                                              io.get_executor()))
                 .get();
    }
    TunnelCounters* counters = place.stats ? &place.stats->at(index, place.index) : nullptr;
    const BackendShare backends = backendShare(place, index);
    asio::co_spawn(io, acceptLoop(listening, batch, LoopPlace{tunnel, *place.deadlines, gate, counters, *this, backends}),
                   [&plan](std::exception_ptr escaped) { acceptLoopEnded(plan, escaped); });
  }
  return {};
}

WorkerListeners::WorkerListeners() = default;
WorkerListeners::~WorkerListeners() = default;

void WorkerListeners::stopAccepting(Idle idle) {
  if (stopped_) return;
  stopped_ = true;
  idle_ = std::move(idle);
  // Closing cancels the pending waits; each loop sees the flag when it resumes and ends.
  for (auto& acceptor : acceptors_) {
    std::error_code ignored;
    acceptor->close(ignored);
  }
  if (open_ == 0 && idle_) idle_();
}

void WorkerListeners::connectionEnded() {
  --open_;
  if (stopped_ && open_ == 0 && idle_) idle_();
}

}  // namespace qm
