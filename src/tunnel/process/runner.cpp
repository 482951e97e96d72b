// The tunnel runner: starts every tunnel of the configuration and hands the daemon to its
// supervisor.
#include "tunnel/process/runner.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/build.h"
#include "common/proctitle.h"
#include "common/report.h"
#include "tunnel/observe/exposition.h"
#include "tunnel/observe/metricsserver.h"
#include "tunnel/process/reload.h"
#include "tunnel/process/supervisor.h"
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
