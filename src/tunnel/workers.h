// Worker processes: the tunnels are served by one single-threaded process per CPU, forked by
// the daemon (the supervisor) once every listening socket is open.
//
// Why processes and not threads: at 4 workers, threads of one process spent a fifth more
// cycles per handshake than the same work did at 1 worker, where as many separate processes
// spent 7 % more. The threads share OpenSSL's locks and reference counts and the allocator's
// arenas; processes share only pages that nobody writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/report.h"

namespace qm {

// The CPUs of the process's affinity mask (taskset, cpusets of containers); at least 1.
size_t affinityCpuCount();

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

  // Forks every worker. The caller is single-threaded and has blocked `signals` (see
  // supervise); a worker unblocks only what it must answer. On a failed fork, the workers
  // already started are ended and the error is returned.
  Error start();

  // Waits for one of `signals` (interrupt, terminate, quit and child ended, all blocked). A
  // worker killed by a signal is reported and replaced, at most once a second each. Returns
  // nothing when a stop signal arrived, or the exit code of a worker that ended by itself
  // (a fatal report, already printed), after the other workers were ended.
  std::optional<int> supervise(const sigset_t& signals);

  // Ends every worker and waits for it, so that no listening socket outlives the supervisor.
  // Returns the first failing exit code a worker ended with (a sanitizer build's leak
  // check), else 0.
  int stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    pid_t pid = -1;
    Clock::time_point started;
    Clock::time_point restartAt = Clock::time_point::max();  // while pid is -1; max: none
  };

  Error spawn(Slot& slot);
  // Reaps ended workers; returns the exit code of one that ended by itself.
  std::optional<int> reap();
  void restartDue();
  std::optional<Clock::duration> untilNextRestart() const;

  std::vector<Slot> slots_;
  Body body_;
  Ended ended_;
  Reporter reporter_;
  pid_t supervisor_ = -1;
};

}  // namespace qm
