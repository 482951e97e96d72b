// A generation: the tunnels of one configuration as they run, with the blocks their workers
// share, the workers and the health checker, from its start to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/report.h"
#include "config/model.h"
#include "tunnel/engine/limits.h"
#include "tunnel/observe/counters.h"
#include "tunnel/observe/exposition.h"
#include "tunnel/process/workers.h"
#include "tunnel/upstream/backends.h"

namespace qm {

struct ListeningTunnel;
class Generation;

// The daemon's part in every generation's life.
struct GenerationHooks {
  // In every child a generation forks, before anything else: closes what the child inherited
  // and must not hold, the daemon's own descriptors and every other generation's sockets.
  std::function<void(const Generation& own)> dropInherited;
  // In the daemon: the worker in `place` was killed and has been reaped; its replacement
  // starts after this, on zeroed blocks.
  std::function<void(const Generation& set, size_t place)> workerEnded;
};

// Whether a configuration has its counters served: the workers then count into shared blocks.
bool servesMetrics(const Config& config);

// How long a graceful stop under `config` waits for open connections; none: as long as they last.
std::optional<std::chrono::steady_clock::duration> drainLimit(const Config& config);

// Its workers hold their own copies of the listening sockets, so the daemon lets go of its
// own once they drain; the generation itself goes once all have ended.
class Generation {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;

  // Maps the blocks that the tunnels and `config` ask for, then forks the workers and, when
  // some tunnel has checks, the checker; a failure ends every child started. `startingFd`, a
  // descriptor the daemon holds only while this generation starts (a reload's new endpoint
  // socket), is closed by the children forked now as well.
  static Outcome<std::unique_ptr<Generation>> start(std::vector<ListeningTunnel> tunnels, const Config& config,
                                                    const GenerationHooks& hooks, const Reporter& reporter,
                                                    int startingFd = -1);
  Generation(Key, std::vector<ListeningTunnel> tunnels);  // for start() alone
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  ~Generation();

  // The plans and the daemon's copies of the sockets; empty once draining.
  const std::vector<ListeningTunnel>& tunnels() const { return tunnels_; }
  LiveCounters live() const { return LiveCounters{&stats_, &facts_, &backends_}; }
  // In another generation's child: closes this one's sockets.
  void dropSockets();

  // Takes the children that ended (a killed one is reported, and replaced later unless
  // draining); the exit code of a worker that ended by itself. The checker never ends the
  // daemon.
  std::optional<int> reap();
  void restartDue();
  // How long until a replacement is due or, draining, the drain's time-out passes.
  std::optional<Clock::duration> nextWake(Clock::time_point now) const;

  // Closes the daemon's copies of the sockets and tells every child to drain; returns once
  // the workers have closed their listening sockets (or ended, or a second has passed). Open
  // connections are ended `limit` from now, when one is given.
  void drain(std::optional<Clock::duration> limit);
  // Draining: ends open connections at `limit` at the latest.
  void limitDrain(Clock::time_point limit);
  // Draining past its time-out: the workers are ended; the first failing exit code, else 0.
  int endOverdue(Clock::time_point now);
  bool drained() const { return workers_->running() == 0; }
  // Ends every child (the checker with the last of the workers); the first failing exit code
  // of a worker, else the checker's, else 0.
  int stop();

 private:
  Error mapBlocks(size_t workers, bool counted);
  Error startWorkers(size_t count, const Config& config, const Reporter& reporter);
  Error startChecker(const Reporter& reporter);
  // What every child does first.
  void dropInherited() const;

  std::vector<ListeningTunnel> tunnels_;
  ConnectionCounts counts_;
  StatsRegion stats_;                 // mapped when the metrics are served
  std::vector<TunnelFacts> facts_;    // with the region: its tunnels' labels, backends, certificates
  BackendStates backends_;            // mapped when some tunnel has further backends or checks
  std::vector<BackendPlan> checked_;  // when some tunnel has checks: what the checker checks
  AcceptStops acceptStops_;  // the workers' word that they stopped accepting, after the drain signal
  std::unique_ptr<WorkerProcesses> workers_;
  std::unique_ptr<WorkerProcesses> checker_;  // one process, when `checked_` is not empty
  std::optional<Clock::time_point> drainDeadline_;  // draining: what is open then is ended
  const GenerationHooks* hooks_ = nullptr;
  int startingFd_ = -1;  // only while start() forks
};

}  // namespace qm
