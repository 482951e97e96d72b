// The tunnel runner: starts every tunnel of the configuration and waits for a stop signal.
#include "tunnel/runner.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include "cli/options.h"
#include "common/leakcheck.h"
#include "common/report.h"
#include "config/model.h"
#include "tunnel/heaptrim.h"
#include "tunnel/listener.h"
#include "tunnel/workers.h"

namespace qm {

std::atomic<int32_t> activeTunnels{0};

namespace {

void showPid() {
  if (optMono) {
    std::printf("\nQuillmoor PID: %d\n", static_cast<int>(::getpid()));
  } else {
    std::printf("\n\033[38;5;27;1mQuillmoor PID: \033[0m\033[38;5;13m%d\033[0m\n", static_cast<int>(::getpid()));
  }
  std::fflush(stdout);
}

// Interrupt, terminate and quit, and the end of a worker: blocked before any worker exists,
// so that only the supervisor's wait receives them; the kernel keeps one of each pending
// until it is taken.
sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Contexts, name look-ups and listening sockets, one tunnel after another, in this thread:
// the workers are forked afterwards and inherit them. The context is gone before the fork.
std::vector<ListeningTunnel> startTunnels() {
  std::vector<ListeningTunnel> ready;
  const auto& tunnels = configuration.Tunnels;
  asio::io_context control(1);
  if (tunnels) {
    for (const Tunnel& tunnel : *tunnels) asio::co_spawn(control, initTunnel(tunnel, ready), asio::detached);
  }
  OutputError(false, 0, optMono, "Start successfully.");
  control.run();
  return ready;
}

// One worker: a context in this process's only thread, running the accept loops and every
// connection they take, for ever. Sanitizer builds check for leaks when told to end.
[[noreturn]] void runWorker(const std::vector<ListeningTunnel>& tunnels, bool shared) {
  asio::io_context io(1);
  std::optional<asio::signal_set> endSignal;
  if constexpr (kLeakCheck) {
    endSignal.emplace(io, SIGTERM);
    endSignal->async_wait([](std::error_code, int) {
      checkLeaksNow();
      std::_Exit(0);
    });
  }
  serveTunnels(io, tunnels, shared);
  asio::co_spawn(io, trimHeapForEver(), asio::detached);
  auto guard = asio::make_work_guard(io);
  io.run();
  std::_Exit(0);
}

}  // namespace

void runDaemon() {
  if (optShowPid) showPid();
  const sigset_t signals = supervisedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that has gone must cost only its own connection: OpenSSL and splice write
  // without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  const auto& tunnels = configuration.Tunnels;
  activeTunnels = tunnels ? static_cast<int32_t>(tunnels->size()) : 0;
  const std::vector<ListeningTunnel> ready = startTunnels();

  const size_t count = ready.empty() ? 0 : affinityCpuCount();
  WorkerProcesses workers(count, [&ready, count] { runWorker(ready, count > 1); });
  if (count > 0) {
    CheckError(workers.start(), true, 4, optMono, "Failed to start worker process.");
  }
  // The process ends by exiting: the tunnels' plans and sockets are never torn down.
  if (const auto ended = workers.supervise(signals)) std::_Exit(*ended);
  exitWithNewline(workers.stop());
}

}  // namespace qm
