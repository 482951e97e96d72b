// The supervisor: the daemon once its first tunnels listen, in one event loop until it ends
// the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/report.h"
#include "config/model.h"
#include "tunnel/observe/exposition.h"
#include "tunnel/observe/metricsserver.h"
#include "tunnel/process/generation.h"
#include "tunnel/process/reload.h"
#include "tunnel/process/runner.h"

namespace qm {

// It holds the serving generation, the generations still draining after reloads, the signals
// that change them (a signalfd) and the metrics endpoint. Its one wait is a poll over the
// signalfd and the endpoint's sockets, with the time-out of the nearest worker restart, drain
// deadline or endpoint deadline; what a signal does depends on whether it serves or drains.
class Supervisor {
 public:
  Supervisor(const DaemonSettings& settings, UniqueFd signals, UniqueFd serving, MetricsLedger ledger);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The first generation, and the word that the daemon serves; its failure ends the start.
  std::optional<Failure> start(std::vector<ListeningTunnel> tunnels, const Config& config, EndpointChange endpoint);

  // The process ends by exiting: the tunnels' plans and sockets are never torn down.
  [[noreturn]] void run();

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { serving, draining };

  void dispatch(int received);
  void onServing(int received);
  void onDraining(int received);

  void dropInherited(const Generation& own);
  void reload();
  void useEndpoint(EndpointChange change);
  int awaitEvent(std::optional<Clock::duration> limit);
  MetricsSnapshot snapshot() const;
  std::optional<Clock::duration> nextWake() const;

  void retire(std::unique_ptr<Generation> old);
  void beginDrain();
  void reapAll();
  void forgetDrained();
  void endOverdue();
  int stopAll();
  void keepFailure(int code);
  void notify(const std::string& state);

  const DaemonSettings& settings_;
  Reporter reporter_;
  UniqueFd signals_;  // a signalfd of the supervised signals
  UniqueFd serving_;
  std::string serviceManager_;
  MetricsLedger ledger_;
  MetricsServer endpoint_;
  std::string endpointAddress_;  // what endpoint_ listens on; empty: nothing
  GenerationHooks hooks_;
  State state_ = State::serving;
  std::unique_ptr<Generation> current_;  // serving: the generation that serves
  std::vector<std::unique_ptr<Generation>> draining_;
  std::optional<Clock::duration> drainLimit_;
  int failed_ = 0;
};

}  // namespace qm
