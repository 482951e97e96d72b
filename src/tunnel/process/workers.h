// Worker processes: the tunnels are served by one single-threaded process per CPU, forked by
// the daemon (the supervisor) once every listening socket is open.
//
// Why processes and not threads: at 4 workers, threads of one process spent a fifth more
// cycles per handshake than the same work did at 1 worker, where as many separate processes
// spent 7 % more. The threads share OpenSSL's locks and reference counts and the allocator's
// arenas; processes share only pages that nobody writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/report.h"
#include "common/sharedmap.h"
#include "tunnel/event/signals.h"

namespace qm {

// The CPUs of the process's affinity mask (taskset, cpusets of containers); at least 1.
size_t affinityCpuCount();

// A worker that has not ended kEndGrace after kEndSignal is killed.
inline constexpr std::chrono::seconds kEndGrace{2};

// Each worker's word, in memory shared with the supervisor, that it has closed its listening
// sockets after the drain signal: a reload says it is done only once the old workers take no
// more connections, so that every connection after it gets the new configuration.
class AcceptStops {
 public:
  AcceptStops() = default;  // nothing mapped: nobody waits

  static Result<AcceptStops> map(size_t workers);
  bool mapped() const { return block_.mapped(); }
  void mark(size_t worker) const;
  bool marked(size_t worker) const;

 private:
  std::atomic<uint32_t>* flags() const { return static_cast<std::atomic<uint32_t>*>(block_.data()); }

  SharedMapping block_;
  size_t workers_ = 0;
};

class WorkerProcesses {
 public:
  // What every worker runs, given its place from 0 to count - 1 (a replacement takes the place
  // of the worker it replaces); it never returns.
  using Body = std::function<void(size_t place)>;
  // Called in the supervisor for the place of a worker killed by a signal, once it is reaped
  // and before its replacement starts.
  using Ended = std::function<void(size_t place)>;

  // The reporter says which workers ended and were replaced.
  WorkerProcesses(size_t count, Body body, Reporter reporter, Ended ended = {});
  WorkerProcesses(const WorkerProcesses&) = delete;
  WorkerProcesses& operator=(const WorkerProcesses&) = delete;
  ~WorkerProcesses() { stop(); }

  // From now on a process of this set that ends by itself while not draining is replaced like
  // one killed by a signal (its failing exit code kept for stop), instead of ending the
  // supervision: for a helper process that only the end or drain signal ends.
  void replaceEveryEnd() { replaceEveryEnd_ = true; }

  // Forks every worker. The caller is single-threaded and has blocked the signals it waits for
  // (child ended among them); a worker unblocks only what it must answer. On a failed fork, the
  // workers already started are ended and the error is returned.
  Error start();

  // Sends every worker the drain signal; from then on a worker that ends is not replaced (one
  // killed by a signal is still reported) and none is started.
  void drain();

  // The steps of a supervision, which the supervisor's loop runs for every set it holds on a
  // child's end or a restart's time. reap: takes this set's ended workers (a killed one is
  // reported, and replaced at most once a second unless draining); returns the exit code of one
  // that ended by itself (a fatal report, already printed). restartDue: starts the replacements
  // that are due; untilNextRestart: how long until the next one is.
  std::optional<int> reap();
  void restartDue();
  std::optional<std::chrono::steady_clock::duration> untilNextRestart() const;
  size_t running() const;

  // After drain: waits, at most `limit`, until every worker of the set has marked `stops` or
  // ended (an ended worker is left to reap).
  void awaitAcceptStops(const AcceptStops& stops, std::chrono::steady_clock::duration limit) const;

  // Ends every worker and waits for it, so that no listening socket outlives the supervisor:
  // kEndSignal, and after kEndGrace SIGKILL for those still there. Returns the first failing
  // exit code a worker ended with (a sanitizer build's leak check), drained ones included,
  // else 0.
  int stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    pid_t pid = -1;
    Clock::time_point started;
    Clock::time_point restartAt = Clock::time_point::max();  // while pid is -1; max: none
    bool draining = false;  // told to drain: ends for good
  };

  Error spawn(Slot& slot);

  std::vector<Slot> slots_;
  int failed_ = 0;  // the first failing exit code of a drained worker (or a replaced one, see replaceEveryEnd)
  bool replaceEveryEnd_ = false;
  Body body_;
  Ended ended_;
  Reporter reporter_;
  pid_t supervisor_ = -1;
};

}  // namespace qm
