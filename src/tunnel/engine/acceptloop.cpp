// The accept loops of a worker: every tunnel's listening socket, and the connections taken.
#include "tunnel/engine/acceptloop.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "tunnel/engine/connection.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"

namespace qm {

// One worker's hold on a tunnel's connection limit. The accept loop stops awaiting the
// listening socket while the tunnel is at its limit (new clients wait in the backlog) and
// looks again after a pause that doubles from 5 ms to 100 ms, since a connection that ends on
// another worker tells this one nothing; one that ends here wakes it at once.
struct TunnelGate {
  TunnelGate(const ConnectionCounts& counts, size_t tunnel, size_t worker, int32_t limit, event::Loop& loop)
      : places(counts, tunnel, worker, limit), wake(loop) {}

  void connectionEnded() {
    places.release();
    if (paused) wake.cancel();
  }

  ConnectionGate places;
  event::Timer wake;
  bool paused = false;
};

namespace {

using std::chrono::milliseconds;

// Connections taken in a row, at most, before the tasks they started and the others get a turn.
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
event::Task<bool> awaitBelowLimit(TunnelGate& gate, const TunnelPlan& plan) {
  milliseconds pause = kFirstLimitPause;
  bool waited = false;
  while (gate.places.atLimit()) {
    if (gate.places.sawAtLimit(monotonicNanos())) {
      plan.reporter.warn("Tunnel %s reached its limit of %d connections.", plan.label, gate.places.limit());
    }
    gate.paused = waited = true;
    gate.wake.expiresAfter(pause);
    co_await gate.wake.wait();  // cancelled when a connection of this worker ends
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

void startConnection(event::Loop& loop, UniqueFd accepted, const PeerAddress& client, const LoopPlace& place) {
  const TunnelPlan& plan = *place.tunnel.plan;
  place.listeners.connectionStarted();
  std::unique_ptr<ConnectionRecord> record = recordFor(place, client);
  ConnectionRecord* noted = record.get();
  event::spawn(loop, handleConn(std::move(accepted), plan, place.deadlines, noted, place.backends),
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
// same worker. The loop awaits the socket only after an accept found the backlog empty, whose
// proof the wait takes; a batch that stops short of that (its length reached, or the tunnel at
// its limit) goes on after the tasks waiting for the worker, without a wait. Workers that share
// the socket take one connection at a time, so that a connection goes to whichever worker is
// idle first rather than a batch to the first awake; a lone worker takes a batch, and ends it
// early when other tasks than the connections it started wait. A failed accept (no descriptor
// left, say) is reported and followed by a pause that doubles up to a second, so that a full
// descriptor table does not spin a core. A tunnel with a limit takes a place before each
// accept. After every wait the loop looks whether the worker stopped accepting, which closed
// the socket under it.
event::Task<void> acceptLoop(event::Descriptor& acceptor, int batch, LoopPlace place) {
  const ListeningTunnel& tunnel = place.tunnel;
  TunnelGate* const gate = place.gate;
  WorkerListeners& listeners = place.listeners;
  event::Loop& loop = co_await event::thisLoop();
  milliseconds pause{0};
  std::optional<event::DryRead> dry;  // the last accept found the backlog empty
  for (;;) {
    if (gate) co_await awaitBelowLimit(*gate, *tunnel.plan);
    if (listeners.stopped()) co_return;
    std::error_code ec;
    if (dry) ec = co_await acceptor.waitReadable(*std::exchange(dry, std::nullopt));
    if (listeners.stopped()) co_return;
    // Whether others waited before this batch began: the tasks it starts are not counted.
    const bool othersFirst = loop.othersReady();
    for (int taken = 0; !ec && taken < batch; ++taken) {
      if (gate && !gate->places.reserve()) break;
      PeerAddress client;
      socklen_t size = sizeof client.addr;
      event::AcceptResult got = acceptor.accept(&client.addr.any, &size);
      if (got.fd.valid()) {
        pause = milliseconds{0};
        startConnection(loop, std::move(got.fd), client, place);
        if (othersFirst) break;
        continue;
      }
      if (gate) gate->places.release();
      if (got.dry) {
        dry = got.dry;
        break;
      }
      ec = got.error;
    }
    if (!ec) {
      // Not dry: the tasks just started, and any other, go first; then the next batch.
      if (!dry) co_await loop.yield();
      continue;
    }
    tunnel.plan->reporter.warnIf(Error::fromCode(ec, "accept tcp " + tunnel.plan->listenAddress),
                                 "Failed to build connect from client: %s.", tunnel.plan->label);
    pause = nextPause(pause);
    co_await event::sleepFor(pause);
    if (listeners.stopped()) co_return;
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

Error WorkerListeners::serve(event::Loop& loop, const std::vector<ListeningTunnel>& tunnels,
                             const WorkerPlace& place) {
  const int batch = place.sharedWithOthers ? 1 : kAcceptBatch;
  log_.setForm(place.accessLog);
  for (size_t index = 0; index < tunnels.size(); ++index) {
    const ListeningTunnel& tunnel = tunnels[index];
    // Each worker's acceptor owns a duplicate, so the supervisor's descriptor stays its own.
    UniqueFd own(::fcntl(tunnel.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return Error::fromErrno(errno, "duplicate listening socket " + tunnel.plan->listenAddress);
    // The loop's accepts must not block. The flag is the open socket's, which every worker and
    // the daemon share.
    const int flags = ::fcntl(own.get(), F_GETFL);
    if (flags < 0 || ::fcntl(own.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return Error::fromErrno(errno, "listen on " + tunnel.plan->listenAddress);
    }
    auto acceptor = std::make_unique<event::Descriptor>(loop);
    if (const std::error_code ec = acceptor->assign(std::move(own)); ec) {
      return Error::fromCode(ec, "listen on " + tunnel.plan->listenAddress);
    }
    event::Descriptor& listening = *acceptors_.emplace_back(std::move(acceptor));
    const TunnelPlan& plan = *tunnel.plan;
    TunnelGate* gate = nullptr;
    if (plan.maxConnections > 0 && place.counts && place.counts->mapped()) {
      gate = gates_.emplace_back(std::make_unique<TunnelGate>(*place.counts, index, place.index, plan.maxConnections,
                                                              loop))
                 .get();
    }
    TunnelCounters* counters = place.stats ? &place.stats->at(index, place.index) : nullptr;
    const BackendShare backends = backendShare(place, index);
    event::spawn(loop, acceptLoop(listening, batch, LoopPlace{tunnel, *place.deadlines, gate, counters, *this, backends}),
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
  for (auto& acceptor : acceptors_) acceptor->close();
  if (open_ == 0 && idle_) idle_();
}

void WorkerListeners::connectionEnded() {
  --open_;
  if (stopped_ && open_ == 0 && idle_) idle_();
}

}  // namespace qm
