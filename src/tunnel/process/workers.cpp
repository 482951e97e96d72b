// Worker processes: forking, supervision, replacement and the orderly end.
#include "tunnel/process/workers.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "common/report.h"

namespace qm {
namespace {

constexpr std::chrono::seconds kRestartGap{1};

// How often stop looks whether the workers it told to end have: often at first, since they
// usually take a few milliseconds.
constexpr std::chrono::milliseconds kFirstLook{1};
constexpr std::chrono::milliseconds kLongestLook{50};

// The worker ends with the supervisor however that ends, and answers only the signal that
// ends it: interrupts from the terminal go to the supervisor, which ends the workers itself.
// The drain signal stays blocked (pending, if it came already) until the worker's body has
// its handler in place.
void enterWorker(pid_t supervisor) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(0);  // it ended before the line above
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGCHLD);
  // Until the body handles it, the end signal ends the worker at once, as it should: there is
  // nothing to write yet.
  sigaddset(&own, kEndSignal);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

void sleepFor(std::chrono::nanoseconds span) {
  const auto nanos = span.count();
  timespec rest{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

}  // namespace

size_t affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

WorkerProcesses::WorkerProcesses(size_t count, Body body, Reporter reporter, Ended ended)
    : slots_(count), body_(std::move(body)), ended_(std::move(ended)), reporter_(reporter) {}

Error WorkerProcesses::spawn(Slot& slot) {
  // Buffered output would otherwise be written again by every worker.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Error::fromErrno(errno, "fork");
  if (pid == 0) {
    enterWorker(supervisor_);
    body_(static_cast<size_t>(&slot - slots_.data()));
    ::_exit(0);
  }
  slot.pid = pid;
  slot.started = Clock::now();
  slot.restartAt = Clock::time_point::max();
  return {};
}

Error WorkerProcesses::start() {
  supervisor_ = ::getpid();
  for (Slot& slot : slots_) {
    if (Error err = spawn(slot)) {
      stop();
      return err;
    }
  }
  return {};
}

// Each slot's own pid is waited for, not any child: a supervisor may hold more than one set of
// workers (the ones draining and the ones serving), each reaping only its own.
std::optional<int> WorkerProcesses::reap() {
  for (Slot& slot : slots_) {
    if (slot.pid <= 0) continue;
    int status = 0;
    const pid_t pid = ::waitpid(slot.pid, &status, WNOHANG);
    if (pid != slot.pid) continue;
    slot.pid = -1;
    const auto place = static_cast<size_t>(&slot - slots_.data());
    if (slot.draining) {
      if (WIFEXITED(status)) {
        if (!failed_ && WEXITSTATUS(status) != 0) failed_ = WEXITSTATUS(status);
      } else {
        reporter_.warn("Worker process %d ended by signal %d.", static_cast<int>(pid), WTERMSIG(status));
        if (ended_) ended_(place);
      }
      continue;
    }
    if (WIFEXITED(status)) {
      if (!replaceEveryEnd_) return WEXITSTATUS(status);
      if (!failed_ && WEXITSTATUS(status) != 0) failed_ = WEXITSTATUS(status);
    } else {
      reporter_.warn("Worker process %d ended by signal %d, starting another.", static_cast<int>(pid),
                     WTERMSIG(status));
    }
    if (ended_) ended_(place);
    slot.restartAt = std::max(Clock::now(), slot.started + kRestartGap);
  }
  return std::nullopt;
}

void WorkerProcesses::drain() {
  for (Slot& slot : slots_) {
    slot.draining = true;
    slot.restartAt = Clock::time_point::max();
    if (slot.pid > 0) ::kill(slot.pid, kDrainSignal);
  }
}

size_t WorkerProcesses::running() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid > 0; }));
}

void WorkerProcesses::restartDue() {
  const auto now = Clock::now();
  for (Slot& slot : slots_) {
    if (slot.pid >= 0 || slot.restartAt > now) continue;
    if (reporter_.warnIf(spawn(slot), "Failed to start worker process.")) slot.restartAt = now + kRestartGap;
  }
}

std::optional<WorkerProcesses::Clock::duration> WorkerProcesses::untilNextRestart() const {
  std::optional<Clock::duration> next;
  for (const Slot& slot : slots_) {
    if (slot.pid >= 0 || slot.restartAt == Clock::time_point::max()) continue;
    const auto left = slot.restartAt - Clock::now();
    if (!next || left < *next) next = left;
  }
  return next;
}

// The workers get the end signal first and a grace to write what they owe; the ones still
// there after it (one that is stopped, or hangs) are killed. Each slot's own pid is polled: the
// supervisor's SIGCHLD stays pending for whoever waits for it next.
int WorkerProcesses::stop() {
  for (const Slot& slot : slots_) {
    if (slot.pid > 0) ::kill(slot.pid, kEndSignal);
  }
  int failed = 0;
  const auto collect = [&failed](Slot& slot, int options) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(slot.pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (got == 0) return;  // still running
    if (got == slot.pid && !failed && WIFEXITED(status) && WEXITSTATUS(status) != 0) failed = WEXITSTATUS(status);
    slot.pid = -1;
  };
  const auto deadline = Clock::now() + kEndGrace;
  std::chrono::milliseconds look = kFirstLook;
  for (;;) {
    for (Slot& slot : slots_) {
      if (slot.pid > 0) collect(slot, WNOHANG);
    }
    if (running() == 0 || Clock::now() >= deadline) break;
    sleepFor(std::min<Clock::duration>(look, deadline - Clock::now()));
    look = std::min(look * 2, kLongestLook);
  }
  for (Slot& slot : slots_) {
    if (slot.pid <= 0) continue;
    ::kill(slot.pid, SIGKILL);
    collect(slot, 0);
  }
  return failed_ ? failed_ : failed;
}

Result<AcceptStops> AcceptStops::map(size_t workers) {
  AcceptStops stops;
  auto block = SharedMapping::map(workers * sizeof(std::atomic<uint32_t>), "map the workers' accept stops");
  if (block.error) return {{}, block.error};
  stops.block_ = std::move(block.value);
  stops.workers_ = workers;
  for (size_t i = 0; i < workers; ++i) new (stops.flags() + i) std::atomic<uint32_t>(0);
  return {std::move(stops), {}};
}

void AcceptStops::mark(size_t worker) const {
  if (mapped() && worker < workers_) flags()[worker].store(1, std::memory_order_release);
}

bool AcceptStops::marked(size_t worker) const {
  return mapped() && worker < workers_ && flags()[worker].load(std::memory_order_acquire) != 0;
}

void WorkerProcesses::awaitAcceptStops(const AcceptStops& stops, Clock::duration limit) const {
  if (!stops.mapped()) return;
  const auto deadline = Clock::now() + limit;
  const auto settled = [&](size_t place) {
    const Slot& slot = slots_[place];
    if (slot.pid <= 0 || stops.marked(place)) return true;
    // Ended already: WNOWAIT leaves it to reap().
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(slot.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  };
  for (size_t place = 0; place < slots_.size(); ++place) {
    while (!settled(place) && Clock::now() < deadline) {
      const timespec pause{0, 1000000};  // a millisecond: a worker answers its signal in less
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace qm
