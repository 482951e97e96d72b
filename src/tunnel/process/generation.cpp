// A generation of the daemon: its shared blocks, its workers and checker, and their end.
#include "tunnel/process/generation.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/leakcheck.h"
#include "common/proctitle.h"
#include "tunnel/engine/acceptloop.h"
#include "tunnel/engine/facts.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/event/epoll.h"
#include "tunnel/event/heaptrim.h"
#include "tunnel/event/signals.h"
#include "tunnel/event/signalset.h"
#include "tunnel/event/spawn.h"
#include "tunnel/upstream/healthcheck.h"

namespace qm {
namespace {

// How long a drain waits for the old workers to close their listening sockets: they answer the
// drain signal in well under a millisecond unless the machine is starved.
constexpr std::chrono::seconds kAcceptStopWait{1};

// The configured number of workers, or one per CPU the process may run on.
size_t workerCount(const Extra<int32_t>& configured) {
  if (configured && *configured > 0) return static_cast<size_t>(*configured);
  return affinityCpuCount();
}

bool hasLimits(const ListeningTunnel& tunnel) { return tunnel.plan->maxConnections > 0; }
bool hasFurtherBackends(const ListeningTunnel& tunnel) { return tunnel.plan->backends.list.size() > 1; }
bool hasChecks(const ListeningTunnel& tunnel) { return tunnel.plan->backends.checkIntervalSeconds > 0; }
// A lone backend needs no choice and no marks.
bool needsBackendStates(const ListeningTunnel& tunnel) { return hasFurtherBackends(tunnel) || hasChecks(tunnel); }

template <class Test>
bool anyOf(const std::vector<ListeningTunnel>& tunnels, Test test) {
  return std::any_of(tunnels.begin(), tunnels.end(), test);
}

// A block in its place; the mapping's error, if any.
template <class Block>
Error place(Block& into, Result<Block> mapped) {
  into = std::move(mapped.value);
  return mapped.error;
}

[[noreturn]] void endWorker() {
  checkLeaksNow();
  std::_Exit(0);
}

// Keeps the worker's signals blocked, so that the kernel queues them for the signalfd. The end
// signal ended the worker at once until here, as it should: there was nothing to write yet.
void takeWorkerSignals() {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, kEndSignal);
  sigaddset(&own, kDrainSignal);
  pthread_sigmask(SIG_BLOCK, &own, nullptr);
}

// What the worker does with its signals: the end signal ends it, the first drain signal stops
// its accepting, and it ends once its last connection has.
event::Task<void> answerSignals(event::SignalSet& signals, WorkerListeners& listeners, const AcceptStops* stops,
                                size_t index) {
  for (;;) {
    const event::SignalSet::Caught caught = co_await signals.next();
    if (caught.error) co_return;
    if (caught.signal == kEndSignal) {
      listeners.endOpenConnections();
      endWorker();
    }
    if (caught.signal != kDrainSignal || listeners.stopped()) continue;
    // Closed before the word goes out: the supervisor's reload waits for it.
    const auto told = [stops, index] {
      if (stops) stops->mark(index);
    };
    listeners.stopAccepting([told] {
      told();
      endWorker();
    });
    told();
  }
}

// One worker: a loop in this process's only thread, running the accept loops and every
// connection they take, until the drain signal closes the loops and the last connection has
// ended. Told to end (kEndSignal), it writes and counts the end of each connection still open
// ("stopped") and exits; sanitizer builds check for leaks first. A drain signal that came
// before the loop ran waited, blocked, for the signalfd.
// `stops` takes the worker's word, at `place.index`, that it closed its listening sockets.
[[noreturn]] void runWorker(std::vector<ListeningTunnel>& tunnels, WorkerPlace place, const AcceptStops* stops,
                           const Reporter& reporter) {
  const auto fail = [&reporter](const Error& err) {
    reporter.fatal(Failure::because(err, 4, "Failed to start worker process."));
  };
  takeWorkerSignals();
  auto poller = event::EpollPoller::open();
  if (poller.error) fail(poller.error);
  event::Loop loop(std::move(poller.value));
  DeadlineWheel deadlines(loop);
  place.deadlines = &deadlines;
  WorkerListeners listeners;
  event::SignalSet signals(loop);
  for (const int signal : {kEndSignal, kDrainSignal}) {
    if (const std::error_code ec = signals.add(signal); ec) fail(Error::fromCode(ec, "signalfd"));
  }
  if (Error err = listeners.serve(loop, tunnels, place)) fail(err);
  // The accept loops own this worker's copies; the ones inherited from the daemon would keep the
  // port listening after a graceful stop has closed those.
  for (ListeningTunnel& tunnel : tunnels) tunnel.fd.reset();
  event::spawn(loop, answerSignals(signals, listeners, stops, place.index));
  event::spawn(loop, trimHeapForEver());
  loop.run();
  std::_Exit(0);
}

}  // namespace

bool servesMetrics(const Config& config) { return config.Metrics && config.Metrics->Port > 0; }

std::optional<std::chrono::steady_clock::duration> drainLimit(const Config& config) {
  if (!config.DrainTimeout || *config.DrainTimeout <= 0) return std::nullopt;
  return std::chrono::seconds(*config.DrainTimeout);
}

Generation::Generation(Key, std::vector<ListeningTunnel> tunnels) : tunnels_(std::move(tunnels)) {}

Generation::~Generation() = default;

Outcome<std::unique_ptr<Generation>> Generation::start(std::vector<ListeningTunnel> tunnels, const Config& config,
                                                       const GenerationHooks& hooks, const Reporter& reporter,
                                                       int startingFd) {
  Outcome<std::unique_ptr<Generation>> made;
  auto next = std::make_unique<Generation>(Key(), std::move(tunnels));
  next->hooks_ = &hooks;
  next->startingFd_ = startingFd;
  const size_t count = next->tunnels_.empty() ? 0 : workerCount(config.Workers);
  Error err = next->mapBlocks(count, servesMetrics(config));
  if (!err) err = next->startWorkers(count, config, reporter);
  if (!err) err = next->startChecker(reporter);
  next->startingFd_ = -1;
  if (err) {
    made.failure = Failure::because(err, 4, "Failed to start worker process.");
    return made;
  }
  made.value = std::move(next);
  return made;
}

// Each block only when some tunnel needs it and some worker shares it.
Error Generation::mapBlocks(size_t workers, bool counted) {
  if (workers > 0 && anyOf(tunnels_, hasLimits)) {
    if (Error err = place(counts_, ConnectionCounts::map(tunnels_.size(), workers))) return err;
  }
  if (workers > 0 && anyOf(tunnels_, needsBackendStates)) {
    std::vector<BackendLayout> layouts;
    for (const ListeningTunnel& tunnel : tunnels_) layouts.push_back(layoutOf(tunnel.plan->backends));
    if (Error err = place(backends_, BackendStates::map(layouts, workers))) return err;
  }
  // What the checker checks: every tunnel's backends in the block's order.
  if (workers > 0 && anyOf(tunnels_, hasChecks)) {
    for (const ListeningTunnel& tunnel : tunnels_) checked_.push_back(tunnel.plan->backends);
  }
  if (counted) {
    if (Error err = place(stats_, StatsRegion::map(tunnels_.size(), workers))) return err;
    for (const ListeningTunnel& tunnel : tunnels_) facts_.push_back(tunnelFacts(*tunnel.plan));
  }
  return place(acceptStops_, AcceptStops::map(workers));
}

void Generation::dropInherited() const {
  hooks_->dropInherited(*this);
  if (startingFd_ >= 0) ::close(startingFd_);
}

void Generation::dropSockets() {
  for (ListeningTunnel& tunnel : tunnels_) tunnel.fd.reset();
}

Error Generation::startWorkers(size_t count, const Config& config, const Reporter& reporter) {
  const AccessLogForm accessLog = accessLogForm(config.AccessLog ? *config.AccessLog : "");
  workers_ = std::make_unique<WorkerProcesses>(
      count,
      [this, count, accessLog, reporter](size_t place) {
        setProcTitle("quillmoor: worker " + std::to_string(place + 1));
        dropInherited();
        const StatsRegion* stats = stats_.mapped() ? &stats_ : nullptr;
        const BackendStates* backends = backends_.mapped() ? &backends_ : nullptr;
        runWorker(tunnels_, WorkerPlace{count > 1, place, &counts_, nullptr, stats, accessLog, backends}, &acceptStops_,
                  reporter);
      },
      reporter,
      [this](size_t place) {
        counts_.forgetWorker(place);
        backends_.forgetWorker(place);
        hooks_->workerEnded(*this, place);
      });
  return count > 0 ? workers_->start() : Error();
}

// The health checks, in one process of their own that holds nothing of the daemon's but the
// block it writes to: not even its own generation's listening sockets.
Error Generation::startChecker(const Reporter& reporter) {
  if (checked_.empty() || !backends_.mapped()) return {};
  checker_ = std::make_unique<WorkerProcesses>(
      1,
      [this](size_t) {
        setProcTitle("quillmoor: checker");
        dropInherited();
        for (ListeningTunnel& tunnel : tunnels_) tunnel.fd.reset();
        runHealthChecks(checked_, backends_);
      },
      reporter);
  // Only the end of its generation ends it; however else it ends, another takes its place.
  checker_->replaceEveryEnd();
  return checker_->start();
}

std::optional<int> Generation::reap() {
  if (checker_) checker_->reap();
  return workers_->reap();
}

void Generation::restartDue() {
  workers_->restartDue();
  if (checker_) checker_->restartDue();
}

std::optional<Generation::Clock::duration> Generation::nextWake(Clock::time_point now) const {
  std::optional<Clock::duration> wake = workers_->untilNextRestart();
  const auto nearer = [&wake](std::optional<Clock::duration> other) {
    if (other && (!wake || *other < *wake)) wake = other;
  };
  if (checker_) nearer(checker_->untilNextRestart());
  if (drainDeadline_) nearer(*drainDeadline_ - now);
  return wake;
}

void Generation::drain(std::optional<Clock::duration> limit) {
  tunnels_.clear();
  workers_->drain();
  workers_->awaitAcceptStops(acceptStops_, kAcceptStopWait);
  if (checker_) checker_->drain();
  if (limit) drainDeadline_ = Clock::now() + *limit;
}

void Generation::limitDrain(Clock::time_point limit) {
  drainDeadline_ = drainDeadline_ ? std::min(*drainDeadline_, limit) : limit;
}

int Generation::endOverdue(Clock::time_point now) {
  if (!drainDeadline_ || *drainDeadline_ > now) return 0;
  return workers_->stop();
}

int Generation::stop() {
  const int code = workers_->stop();
  const int checked = checker_ ? checker_->stop() : 0;
  return code != 0 ? code : checked;
}

}  // namespace qm
