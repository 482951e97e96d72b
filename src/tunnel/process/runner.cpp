// The tunnel runner: starts every tunnel of the configuration and waits for a stop signal.
#include "tunnel/process/runner.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <asio/signal_set.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/build.h"
#include "common/leakcheck.h"
#include "common/notify.h"
#include "common/proctitle.h"
#include "common/report.h"
#include "tunnel/upstream/backends.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/observe/metricsserver.h"
#include "tunnel/upstream/healthcheck.h"
#include "tunnel/event/heaptrim.h"
#include "tunnel/engine/limits.h"
#include "tunnel/engine/acceptloop.h"
#include "tunnel/observe/exposition.h"
#include "tunnel/engine/plan.h"
#include "tunnel/process/tunnels.h"
#include "tunnel/process/workers.h"

namespace qm {
namespace {

void showPid(bool mono) {
  if (mono) {
    std::printf("\nQuillmoor PID: %d\n", static_cast<int>(::getpid()));
  } else {
    std::printf("\n\033[38;5;27;1mQuillmoor PID: \033[0m\033[38;5;13m%d\033[0m\n", static_cast<int>(::getpid()));
  }
  std::fflush(stdout);
}

// Interrupt, terminate and quit, the graceful stop, the reload, and the end of a worker: blocked before
// any worker exists, so that only the supervisor's wait (a signalfd) receives them; the kernel
// keeps one of each pending until it is taken.
sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, kDrainSignal);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  return set;
}

// The counts of the tunnels' connections, shared by the workers, when some tunnel has a limit.
Outcome<ConnectionCounts> mapConnectionCounts(const std::vector<ListeningTunnel>& tunnels, size_t workers) {
  Outcome<ConnectionCounts> mapped;
  const bool limited = std::any_of(tunnels.begin(), tunnels.end(),
                                   [](const ListeningTunnel& tunnel) { return tunnel.plan->maxConnections > 0; });
  if (!limited || workers == 0) return mapped;
  auto counts = ConnectionCounts::map(tunnels.size(), workers);
  if (counts.error) mapped.failure = Failure::because(counts.error, 4, "Failed to start worker process.");
  mapped.value = std::move(counts.value);
  return mapped;
}

bool hasFurtherBackends(const ListeningTunnel& tunnel) { return tunnel.plan->backends.list.size() > 1; }
bool hasChecks(const ListeningTunnel& tunnel) { return tunnel.plan->backends.checkIntervalSeconds > 0; }

// The states of the tunnels' backends, shared by the workers and the checker, when some tunnel
// has further backends or health checks: a lone backend needs no choice and no marks.
Outcome<BackendStates> mapBackendStates(const std::vector<ListeningTunnel>& tunnels, size_t workers) {
  Outcome<BackendStates> mapped;
  const bool needed = std::any_of(tunnels.begin(), tunnels.end(),
                                  [](const ListeningTunnel& tunnel) { return hasFurtherBackends(tunnel) || hasChecks(tunnel); });
  if (!needed || workers == 0) return mapped;
  std::vector<BackendLayout> layouts;
  for (const ListeningTunnel& tunnel : tunnels) layouts.push_back(layoutOf(tunnel.plan->backends));
  auto states = BackendStates::map(layouts, workers);
  if (states.error) mapped.failure = Failure::because(states.error, 4, "Failed to start worker process.");
  mapped.value = std::move(states.value);
  return mapped;
}

// What the checker checks: every tunnel's backends in the block's order, when some has checks.
std::vector<BackendPlan> checkedBackends(const std::vector<ListeningTunnel>& tunnels) {
  std::vector<BackendPlan> plans;
  if (std::none_of(tunnels.begin(), tunnels.end(), hasChecks)) return plans;
  for (const ListeningTunnel& tunnel : tunnels) plans.push_back(tunnel.plan->backends);
  return plans;
}

bool servesMetrics(const Config& config) { return config.Metrics && config.Metrics->Port > 0; }

// The endpoint's "host:port" that the configuration asks for; empty: none.
std::string endpointAddress(const Config& config) {
  return servesMetrics(config) ? metricsAddress(config.Metrics->Addr, config.Metrics->Port) : std::string();
}

// The metrics endpoint's listening socket: bound after the tunnels' and before any worker forks.
Outcome<UniqueFd> startEndpoint(const std::string& address) {
  Outcome<UniqueFd> started;
  if (address.empty()) return started;
  auto bound = bindMetricsEndpoint(address);
  if (bound.error) started.failure = Failure::because(bound.error, 4, "Failed to start metrics endpoint: %s.", address);
  started.value = std::move(bound.value);
  return started;
}

// The supervisor's one wait: the blocked signals as a descriptor beside the endpoint's.
Outcome<UniqueFd> signalDescriptor(const sigset_t& signals) {
  Outcome<UniqueFd> made;
  made.value = UniqueFd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!made.value.valid()) {
    made.failure = Failure::because(Error::fromErrno(errno, "signalfd"), 4, "Failed to start daemon process.");
  }
  return made;
}

int64_t wallClockMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The configured number of workers, or one per CPU the process may run on.
size_t workerCount(const Extra<int32_t>& configured) {
  if (configured && *configured > 0) return static_cast<size_t>(*configured);
  return affinityCpuCount();
}

[[noreturn]] void endWorker() {
  checkLeaksNow();
  std::_Exit(0);
}

// Lets the drain signal in once its handler is in place; one that came before waited, blocked.
void unblockDrainSignal() {
  sigset_t drain;
  sigemptyset(&drain);
  sigaddset(&drain, kDrainSignal);
  pthread_sigmask(SIG_UNBLOCK, &drain, nullptr);
}

// How long a graceful stop waits for open connections; none: as long as they last.
std::optional<std::chrono::steady_clock::duration> drainLimit(const Extra<int32_t>& seconds) {
  if (!seconds || *seconds <= 0) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

// One worker: a context in this process's only thread, running the accept loops and every
// connection they take, until the drain signal closes the loops and the last connection has
// ended. Told to end (kEndSignal), it writes and counts the end of each connection still open
// ("stopped") and exits; sanitizer builds check for leaks first.
[[noreturn]] void runWorker(std::vector<ListeningTunnel>& tunnels, WorkerPlace place, const Reporter& reporter) {
  asio::io_context io(1);
  DeadlineWheel deadlines(io.get_executor());
  place.deadlines = &deadlines;
  WorkerListeners listeners;
  asio::signal_set endSignal(io, kEndSignal);
  endSignal.async_wait([&listeners](std::error_code, int) {
    listeners.endOpenConnections();
    endWorker();
  });
  if (Error err = listeners.serve(io, tunnels, place)) {
    reporter.fatal(Failure::because(err, 4, "Failed to start worker process."));
  }
  // The acceptors own this worker's copies; the ones inherited from the daemon would keep the
  // port listening after a graceful stop has closed those.
  for (ListeningTunnel& tunnel : tunnels) tunnel.fd.reset();
  asio::signal_set drainSignal(io, kDrainSignal);
  drainSignal.async_wait([&listeners, place](std::error_code ec, int) {
    if (ec) return;
    // Closed before the word goes out: the supervisor's reload waits for it.
    const auto told = [place] {
      if (place.acceptStops) place.acceptStops->mark(place.index);
    };
    listeners.stopAccepting([told] {
      told();
      endWorker();
    });
    told();
  });
  unblockDrainSignal();
  asio::co_spawn(io, trimHeapForEver(), asio::detached);
  auto guard = asio::make_work_guard(io);
  io.run();
  std::_Exit(0);
}

// The service manager's socket, when one started the process; read once, here.
std::string notifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket ? socket : "";
}

using Clock = std::chrono::steady_clock;

// How long a reload waits for the old workers to close their listening sockets: they answer the
// drain signal in well under a millisecond unless the machine is starved.
constexpr std::chrono::seconds kAcceptStopWait{1};

// poll's time-out: whole milliseconds rounded up, so that a wake is never early; -1: none.
int pollTimeout(std::optional<Clock::duration> limit) {
  if (!limit) return -1;
  if (*limit <= Clock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
  return static_cast<int>(std::min<int64_t>(millis, INT_MAX));
}

// The tunnels of one configuration as they run: plans, listening sockets, connection counts
// and the workers serving them. Its workers hold their own copies of the sockets, so the
// supervisor lets go of its own once they drain; the set itself goes once all have ended.
struct Generation {
  std::vector<ListeningTunnel> tunnels;
  ConnectionCounts counts;
  StatsRegion stats;               // mapped when the metrics are served
  std::vector<TunnelFacts> facts;  // with the region: its tunnels' labels, backends, certificates
  BackendStates backends;          // mapped when some tunnel has further backends or checks
  std::vector<BackendPlan> checked;  // when some tunnel has checks: what the checker checks
  AcceptStops acceptStops;  // the workers' word that they stopped accepting, after the drain signal
  std::unique_ptr<WorkerProcesses> workers;
  std::unique_ptr<WorkerProcesses> checker;  // one process, when `checked` is not empty
  std::optional<Clock::time_point> drainDeadline;  // draining: what is open then is ended

  LiveCounters live() const { return LiveCounters{&stats, &facts, &backends}; }
};

// The microseconds of the monotonic clock, as the service manager reads a reload's start.
std::string reloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
}

// The metrics endpoint a configuration asks for: its address (empty: none) and, when that is
// not the one served already, its new listening socket.
struct EndpointChange {
  std::string address;
  UniqueFd listener;
};

// The daemon once its first tunnels listen: the serving set of workers, the sets still
// draining after reloads, the signals that change them and the metrics endpoint, in one
// event loop. It ends the process.
class Supervisor {
 public:
  Supervisor(const DaemonSettings& settings, UniqueFd signals, UniqueFd serving, MetricsLedger ledger)
      : settings_(settings), reporter_(settings.mono), signals_(std::move(signals)), serving_(std::move(serving)),
        serviceManager_(notifySocket()), ledger_(std::move(ledger)) {}

  std::optional<Failure> start(std::vector<ListeningTunnel> tunnels, const Config& config, EndpointChange endpoint) {
    useEndpoint(std::move(endpoint));
    auto first = launch(std::move(tunnels), config);
    if (first.failure) return first.failure;
    current_ = std::move(first.value);
    drainLimit_ = drainLimit(config.DrainTimeout);
    notify("READY=1");
    if (serving_.valid()) {
      // A launcher that has gone already makes this fail (no SIGPIPE: ignored); nothing to say.
      [[maybe_unused]] const ssize_t written = ::write(serving_.get(), "1", 1);
      serving_.reset();
    }
    return std::nullopt;
  }

  // The process ends by exiting: the tunnels' plans and sockets are never torn down.
  [[noreturn]] void run() {
    for (;;) {
      const int received = awaitEvent(nextWake());
      if (received == SIGCHLD) {
        reapAll();
      } else if (received == SIGHUP) {
        reload();
      } else if (received == kDrainSignal) {
        drainAndEnd();
      } else if (received > 0) {
        notify("STOPPING=1");
        exitWithNewline(stopAll());
      }
      current_->workers->restartDue();
      if (current_->checker) current_->checker->restartDue();
      endOverdue();
    }
  }

 private:
  // A set of workers for tunnels, started; the workers of every other set drop the sockets
  // they inherited.
  Outcome<std::unique_ptr<Generation>> launch(std::vector<ListeningTunnel> tunnels, const Config& config) {
    Outcome<std::unique_ptr<Generation>> made;
    auto next = std::make_unique<Generation>();
    next->tunnels = std::move(tunnels);
    const size_t count = next->tunnels.empty() ? 0 : workerCount(config.Workers);
    auto counts = mapConnectionCounts(next->tunnels, count);
    if (counts.failure) {
      made.failure = counts.failure;
      return made;
    }
    next->counts = std::move(counts.value);
    auto backends = mapBackendStates(next->tunnels, count);
    if (backends.failure) {
      made.failure = backends.failure;
      return made;
    }
    next->backends = std::move(backends.value);
    if (count > 0) next->checked = checkedBackends(next->tunnels);
    if (servesMetrics(config)) {
      auto stats = StatsRegion::map(next->tunnels.size(), count);
      if (stats.error) {
        made.failure = Failure::because(stats.error, 4, "Failed to start worker process.");
        return made;
      }
      next->stats = std::move(stats.value);
      for (const ListeningTunnel& tunnel : next->tunnels) next->facts.push_back(tunnelFacts(*tunnel.plan));
    }
    auto stops = AcceptStops::map(count);
    if (stops.error) {
      made.failure = Failure::because(stops.error, 4, "Failed to start worker process.");
      return made;
    }
    next->acceptStops = std::move(stops.value);
    Generation& own = *next;
    const AccessLogForm accessLog = accessLogForm(config.AccessLog ? *config.AccessLog : "");
    next->workers = std::make_unique<WorkerProcesses>(
        count,
        [this, &own, count, accessLog](size_t place) {
          setProcTitle("quillmoor: worker " + std::to_string(place + 1));
          serving_.reset();  // the launcher waits for the daemon's word alone
          dropDaemonDescriptors();
          dropOthersSockets(own);
          const StatsRegion* stats = own.stats.mapped() ? &own.stats : nullptr;
          const BackendStates* backends = own.backends.mapped() ? &own.backends : nullptr;
          runWorker(own.tunnels,
                    WorkerPlace{count > 1, place, &own.counts, nullptr, stats, accessLog, backends, &own.acceptStops},
                    reporter_);
        },
        reporter_,
        [this, &own](size_t place) {
          own.counts.forgetWorker(place);
          own.backends.forgetWorker(place);
          // Before its replacement starts on the zeroed blocks.
          ledger_.workerEnded(own.live(), place);
        });
    if (count > 0) {
      if (Error err = next->workers->start()) {
        made.failure = Failure::because(err, 4, "Failed to start worker process.");
        return made;
      }
    }
    if (Error err = startChecker(own)) {
      made.failure = Failure::because(err, 4, "Failed to start worker process.");
      return made;
    }
    made.value = std::move(next);
    return made;
  }

  // The health checks of a set, in one process of their own that holds nothing of the daemon's
  // but the block it writes to: not even its own set's listening sockets.
  Error startChecker(Generation& own) {
    if (own.checked.empty() || !own.backends.mapped()) return {};
    own.checker = std::make_unique<WorkerProcesses>(
        1,
        [this, &own](size_t) {
          setProcTitle("quillmoor: checker");
          serving_.reset();
          dropDaemonDescriptors();
          dropOthersSockets(own);
          for (ListeningTunnel& tunnel : own.tunnels) tunnel.fd.reset();
          runHealthChecks(own.checked, own.backends);
        },
        reporter_);
    // Only the end of its set ends it; however else it ends, another takes its place.
    own.checker->replaceEveryEnd();
    return own.checker->start();
  }

  // A worker answers neither the daemon's signals nor the endpoint's clients.
  void dropDaemonDescriptors() {
    signals_.reset();
    endpoint_.abandon();
    pendingEndpoint_.reset();
  }

  void dropOthersSockets(const Generation& own) {
    const auto drop = [&own](Generation& other) {
      if (&other == &own) return;
      for (ListeningTunnel& tunnel : other.tunnels) tunnel.fd.reset();
    };
    if (current_) drop(*current_);
    for (auto& old : draining_) drop(*old);
  }

  // A hangup: the configuration read again and, when every part of it can start, served by new
  // workers while the old ones drain; else the running one stays as it is.
  void reload() {
    notify(reloadingState());
    const std::optional<Failure> failure = replaceConfiguration();
    pendingEndpoint_.reset();
    if (failure) {
      if (failure->format.size() > 0) reporter_.warnFailure(*failure);
      reporter_.warn("Failed to reload configuration, the running one is kept.");
    } else {
      reporter_.success("Configuration reloaded.");
    }
    ledger_.reloaded(!failure);
    notify("READY=1");
  }

  // Nothing changes unless everything succeeds; an empty failure: reported already.
  std::optional<Failure> replaceConfiguration() {
    if (!settings_.reread) return Failure::of(1, "The configuration file is not known.");
    Outcome<Config> read = settings_.reread(reporter_);
    if (read.failure) return read.failure;
    const Config& config = read.value;
    ReloadedTunnels next = reloadTunnels(config.Tunnels, current_->tunnels, reporter_);
    if (next.failure) return next.failure;
    if (next.refused) return Failure{};
    const std::string address = endpointAddress(config);
    if (!reloadEndpoint(address)) return Failure{};
    auto started = launch(std::move(next.tunnels), config);
    if (started.failure) return started.failure;
    useEndpoint(EndpointChange{address, std::move(pendingEndpoint_)});
    // The old workers hold their own copies; closing these lets removed ports refuse once the
    // old workers have closed theirs.
    drainLimit_ = drainLimit(config.DrainTimeout);
    retire(std::move(current_));
    current_ = std::move(started.value);
    return std::nullopt;
  }

  // A changed address is bound now, as a reload binds a tunnel's (the new workers must not
  // inherit it: see dropDaemonDescriptors); one that cannot be bound fails the reload.
  bool reloadEndpoint(const std::string& address) {
    if (address.empty() || address == endpointAddress_) return true;
    auto bound = bindMetricsEndpoint(address);
    if (reporter_.warnIf(bound.error, "Failed to start metrics endpoint: %s.", address)) return false;
    pendingEndpoint_ = std::move(bound.value);
    return true;
  }

  // The endpoint from now on: the same address keeps its socket; clients already taken finish.
  void useEndpoint(EndpointChange change) {
    if (change.address == endpointAddress_) return;
    endpointAddress_ = change.address;
    if (change.listener.valid()) {
      endpoint_.listen(std::move(change.listener));
    } else {
      endpoint_.stopListening();
    }
  }

  // Waits at most `limit` for a supervised signal, serving the endpoint meanwhile; the signal
  // taken, or -1 when none came.
  int awaitEvent(std::optional<Clock::duration> limit) {
    std::vector<pollfd> fds{{signals_.get(), POLLIN, 0}};
    const auto now = Clock::now();
    endpoint_.watch(fds, now);
    if (const auto due = endpoint_.nextDeadline()) {
      if (!limit || *due - now < *limit) limit = *due - now;
    }
    if (::poll(fds.data(), fds.size(), pollTimeout(limit)) < 0) return -1;
    endpoint_.serve(std::span(fds).subspan(1), Clock::now(), [this] { return renderMetrics(snapshot()); });
    if ((fds[0].revents & POLLIN) == 0) return -1;
    signalfd_siginfo info{};
    const ssize_t n = ::read(signals_.get(), &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : -1;
  }

  // The sums over every set of workers that runs, with what ended ones counted.
  MetricsSnapshot snapshot() const {
    std::vector<LiveCounters> live;
    if (current_) live.push_back(current_->live());
    for (const auto& old : draining_) live.push_back(old->live());
    return ledger_.snapshot(live);
  }

  void retire(std::unique_ptr<Generation> old) {
    old->tunnels.clear();
    old->workers->drain();
    old->workers->awaitAcceptStops(old->acceptStops, kAcceptStopWait);
    if (old->checker) old->checker->drain();
    if (drainLimit_) old->drainDeadline = Clock::now() + *drainLimit_;
    draining_.push_back(std::move(old));
  }

  void reapAll() {
    if (const std::optional<int> code = reapSet(*current_)) {
      // A worker that ended by itself has reported why: the daemon ends with its code.
      stopAll();
      std::_Exit(*code);
    }
    for (auto& old : draining_) reapSet(*old);
    forgetDrained();
  }

  // The checker is reaped with its set's workers; it never ends the daemon.
  static std::optional<int> reapSet(Generation& set) {
    if (set.checker) set.checker->reap();
    return set.workers->reap();
  }

  // The checker goes with the last of its set's workers.
  int stopSet(Generation& set) {
    const int code = set.workers->stop();
    const int checked = set.checker ? set.checker->stop() : 0;
    return code != 0 ? code : checked;
  }

  void forgetDrained() {
    std::erase_if(draining_, [this](std::unique_ptr<Generation>& old) {
      if (old->workers->running() > 0) return false;
      keepFailure(stopSet(*old));
      ledger_.regionEnded(old->live());
      return true;
    });
  }

  // Draining sets past their time-out: what they still hold is ended.
  void endOverdue() {
    const auto now = Clock::now();
    for (auto& old : draining_) {
      if (old->drainDeadline && *old->drainDeadline <= now) keepFailure(old->workers->stop());
    }
    forgetDrained();
  }

  std::optional<Clock::duration> nextWake() const {
    std::optional<Clock::duration> wake;
    if (current_) wake = current_->workers->untilNextRestart();
    if (current_ && current_->checker) {
      const auto checker = current_->checker->untilNextRestart();
      if (checker && (!wake || *checker < *wake)) wake = checker;
    }
    for (const auto& old : draining_) {
      if (!old->drainDeadline) continue;
      const auto left = *old->drainDeadline - Clock::now();
      if (!wake || left < *wake) wake = left;
    }
    return wake;
  }

  // A graceful stop: every set drains (the port refuses once the workers have closed their
  // copies too), and the process ends once all have ended, a stop signal comes, or the drain's
  // time-out has passed.
  [[noreturn]] void drainAndEnd() {
    notify("STOPPING=1");
    // Its port is free for a successor at once, as the tunnels' are; clients taken finish.
    endpoint_.stopListening();
    retire(std::move(current_));
    // The stop's time-out bounds every set, also those an earlier reload left without one.
    if (drainLimit_) {
      const auto limit = Clock::now() + *drainLimit_;
      for (auto& old : draining_) old->drainDeadline = old->drainDeadline ? std::min(*old->drainDeadline, limit) : limit;
    }
    forgetDrained();
    while (!draining_.empty()) {
      const int received = awaitEvent(nextWake());
      if (received == SIGCHLD) {
        for (auto& old : draining_) reapSet(*old);
        forgetDrained();
      } else if (received > 0 && received != kDrainSignal && received != SIGHUP) {
        break;
      }
      endOverdue();
    }
    exitWithNewline(stopAll());
  }

  // Whatever still runs is ended; the first failing exit code of a worker, else 0.
  int stopAll() {
    if (current_) keepFailure(stopSet(*current_));
    for (auto& old : draining_) keepFailure(stopSet(*old));
    return failed_;
  }

  void keepFailure(int code) {
    if (failed_ == 0) failed_ = code;
  }

  void notify(const std::string& state) {
    reporter_.warnIf(notifyServiceManager(serviceManager_, state), "Failed to notify the service manager.");
  }

  const DaemonSettings& settings_;
  Reporter reporter_;
  UniqueFd signals_;  // a signalfd of the supervised signals
  UniqueFd serving_;
  std::string serviceManager_;
  MetricsLedger ledger_;
  MetricsServer endpoint_;
  std::string endpointAddress_;  // what endpoint_ listens on; empty: nothing
  UniqueFd pendingEndpoint_;     // a reload's new endpoint socket until the reload succeeds
  std::unique_ptr<Generation> current_;
  std::vector<std::unique_ptr<Generation>> draining_;
  std::optional<Clock::duration> drainLimit_;
  int failed_ = 0;
};

}  // namespace

std::optional<Failure> checkTunnels(const Config& config, const Reporter& reporter) {
  return eachPlan(config.Tunnels, reporter, [](std::unique_ptr<TunnelPlan>, Error unusable) { return unusable; });
}

void runDaemon(const Config& config, const DaemonSettings& settings, UniqueFd serving) {
  const int64_t startMillis = wallClockMillis();
  setProcTitle(settings.configFile.empty() ? "quillmoor: daemon" : "quillmoor: daemon " + settings.configFile);
  const Reporter reporter(settings.mono);
  if (settings.showPid) showPid(settings.mono);
  const sigset_t signals = supervisedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that has gone must cost only its own connection: OpenSSL and splice write
  // without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  auto started = startTunnels(config.Tunnels, reporter);
  if (started.failure) reporter.fatal(*started.failure);
  const std::string address = endpointAddress(config);
  auto endpoint = startEndpoint(address);
  if (endpoint.failure) reporter.fatal(*endpoint.failure);
  auto signalFd = signalDescriptor(signals);
  if (signalFd.failure) reporter.fatal(*signalFd.failure);
  MetricsLedger ledger(BuildInfo{versionText, std::to_string(buildNumber())}, startMillis);
  Supervisor supervisor(settings, std::move(signalFd.value), std::move(serving), std::move(ledger));
  EndpointChange served{address, std::move(endpoint.value)};
  if (auto failure = supervisor.start(std::move(started.value), config, std::move(served))) reporter.fatal(*failure);
  supervisor.run();
}

}  // namespace qm
