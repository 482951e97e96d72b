// The tunnel runner: starts every tunnel of the configuration and waits for a stop signal.
#include "tunnel/runner.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/leakcheck.h"
#include "common/notify.h"
#include "common/report.h"
#include "tunnel/bind.h"
#include "tunnel/deadlines.h"
#include "tunnel/heaptrim.h"
#include "tunnel/limits.h"
#include "tunnel/listener.h"
#include "tunnel/plan.h"
#include "tunnel/workers.h"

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

// Interrupt, terminate and quit, the graceful stop, and the end of a worker: blocked before
// any worker exists, so that only the supervisor's wait receives them; the kernel keeps one of
// each pending until it is taken.
sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, kDrainSignal);
  sigaddset(&set, SIGCHLD);
  return set;
}

// The tunnels' plans one after another, each handed to `use` with the error that keeps it
// from starting (none yet); `use` says whether the tunnel started. A tunnel that cannot start
// is reported and left out; only an invalid settings string stops the whole start, and a
// start with tunnels of which none started fails too.
template <class Use>
std::optional<Failure> eachPlan(const List<Tunnel>& tunnels, const Reporter& reporter, Use&& use) {
  if (!tunnels) return std::nullopt;
  size_t started = 0;
  for (const Tunnel& tunnel : *tunnels) {
    PlanBuild build = buildPlan(tunnel, reporter);
    if (build.failure) return build.failure;
    const std::string label = build.plan->label;
    if (!reporter.warnIf(use(std::move(build.plan), build.unusable), "Failed to start tunnel: %s.", label)) ++started;
  }
  if (started == 0 && !tunnels->empty()) return Failure::of(4, "No tunnels were activated.");
  return std::nullopt;
}

// Contexts, name look-ups and listening sockets, one tunnel after another, in this thread:
// the workers are forked afterwards and inherit them. The context is gone before the fork.
Outcome<std::vector<ListeningTunnel>> startTunnels(const List<Tunnel>& tunnels, const Reporter& reporter) {
  Outcome<std::vector<ListeningTunnel>> started;
  reporter.success("Start successfully.");
  asio::io_context control(1);
  started.failure = eachPlan(tunnels, reporter, [&](std::unique_ptr<TunnelPlan> plan, Error unusable) {
    if (unusable) return unusable;
    auto bound = bindListener(control.get_executor(), plan->listenAddress);
    if (bound.error) return bound.error;
    started.value.push_back(ListeningTunnel{std::move(plan), std::move(bound.value.fd), bound.value.ipv6});
    return Error();
  });
  return started;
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
// ended. Sanitizer builds check for leaks when told to end.
[[noreturn]] void runWorker(std::vector<ListeningTunnel>& tunnels, WorkerPlace place, const Reporter& reporter) {
  asio::io_context io(1);
  DeadlineWheel deadlines(io.get_executor());
  place.deadlines = &deadlines;
  std::optional<asio::signal_set> endSignal;
  if constexpr (kLeakCheck) {
    endSignal.emplace(io, SIGTERM);
    endSignal->async_wait([](std::error_code, int) { endWorker(); });
  }
  WorkerListeners listeners;
  if (Error err = listeners.serve(io, tunnels, place)) {
    reporter.fatal(Failure::because(err, 4, "Failed to start worker process."));
  }
  // The acceptors own this worker's copies; the ones inherited from the daemon would keep the
  // port listening after a graceful stop has closed those.
  for (ListeningTunnel& tunnel : tunnels) tunnel.fd.reset();
  asio::signal_set drainSignal(io, kDrainSignal);
  drainSignal.async_wait([&listeners](std::error_code ec, int) {
    if (!ec) listeners.stopAccepting([] { endWorker(); });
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

void notifyState(const std::string& socket, const char* state, const Reporter& reporter) {
  reporter.warnIf(notifyServiceManager(socket, state), "Failed to notify the service manager.");
}

}  // namespace

std::optional<Failure> checkTunnels(const Config& config, const Reporter& reporter) {
  return eachPlan(config.Tunnels, reporter, [](std::unique_ptr<TunnelPlan>, Error unusable) { return unusable; });
}

void runDaemon(const Config& config, const DaemonSettings& settings, UniqueFd serving) {
  const Reporter reporter(settings.mono);
  const std::string serviceManager = notifySocket();
  if (settings.showPid) showPid(settings.mono);
  const sigset_t signals = supervisedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that has gone must cost only its own connection: OpenSSL and splice write
  // without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  auto started = startTunnels(config.Tunnels, reporter);
  if (started.failure) reporter.fatal(*started.failure);
  std::vector<ListeningTunnel>& ready = started.value;

  const size_t count = ready.empty() ? 0 : workerCount(config.Workers);
  const auto counts = mapConnectionCounts(ready, count);
  if (counts.failure) reporter.fatal(*counts.failure);
  const ConnectionCounts& shared = counts.value;
  WorkerProcesses workers(
      count,
      [&](size_t place) {
        serving.reset();  // this worker's copy: the launcher waits for the daemon's word alone
        runWorker(ready, WorkerPlace{count > 1, place, &shared, nullptr}, reporter);
      },
      reporter,
      [&shared](size_t place) { shared.forgetWorker(place); });
  if (count > 0) {
    if (Error err = workers.start()) reporter.fatal(Failure::because(err, 4, "Failed to start worker process."));
  }
  notifyState(serviceManager, "READY=1", reporter);
  if (serving.valid()) {
    // A launcher that has gone already makes this fail (no SIGPIPE: ignored); nothing to say.
    [[maybe_unused]] const ssize_t written = ::write(serving.get(), "1", 1);
    serving.reset();
  }
  // The process ends by exiting: the tunnels' plans and sockets are never torn down.
  const SupervisionEnd ended = workers.supervise(signals);
  if (ended.kind == SupervisionEnd::WorkerExit) std::_Exit(ended.code);
  notifyState(serviceManager, "STOPPING=1", reporter);
  if (ended.kind == SupervisionEnd::DrainSignal) {
    // The port refuses new clients once the workers have closed their copies too.
    for (ListeningTunnel& tunnel : ready) tunnel.fd.reset();
    workers.drain();
    workers.awaitDrained(signals, drainLimit(config.DrainTimeout));
  }
  // Whatever still runs (after a stop signal, or past the drain's time-out) is ended here.
  exitWithNewline(workers.stop());
}

}  // namespace qm
