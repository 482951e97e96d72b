// The tunnel runner: starts every tunnel of the configuration and waits for a stop signal.
#include "tunnel/runner.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "cli/options.h"
#include "common/report.h"
#include "config/model.h"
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

// Interrupt, terminate and quit, blocked in every thread so that only sigwait receives them;
// the kernel keeps one of each pending until it is taken.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void runDaemon() {
  if (optShowPid) showPid();
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A peer that has gone must cost only its own connection: OpenSSL and splice write
  // without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  const auto& tunnels = configuration.Tunnels;
  activeTunnels = tunnels ? static_cast<int32_t>(tunnels->size()) : 0;

  // Threads start after the mask is set, so they inherit it.
  Workers workers(affinityCpuCount());
  workers.start();
  asio::io_context control(1);
  if (tunnels) {
    for (const Tunnel& tunnel : *tunnels) asio::co_spawn(control, initTunnel(tunnel, workers), asio::detached);
  }
  // Listeners start on a control thread of their own (contexts, name look-ups, binding); their
  // accept loops and the connections run on the workers. The process ends by exiting, so
  // nothing here is ever torn down.
  std::thread controlThread([&control] { control.run(); });

  OutputError(false, 0, optMono, "Start successfully.");
  int received = 0;
  while (sigwait(&stops, &received) != 0) {
  }
  exitWithNewline(0);
}

}  // namespace qm
