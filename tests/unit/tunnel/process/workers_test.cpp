// Supervision of worker processes: replacement of a killed worker, a worker's own exit, stop,
// and the drain of a graceful stop.
#include "tunnel/process/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "support/child.h"
#include "support/redirect.h"
#include "support/scratch.h"

namespace qm {
namespace {

class SupervisedSignals {
 public:
  SupervisedSignals() {
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, kDrainSignal, SIGCHLD}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SupervisedSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  sigset_t set;

 private:
  sigset_t saved_;
};

[[noreturn]] void idleForEver() {
  for (;;) ::pause();
}

// True in exactly one process: the one that creates path.
bool firstToCreate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return false;
  const std::string pid = std::to_string(::getpid());
  if (::write(fd, pid.data(), pid.size()) < 0) ::_exit(99);
  ::close(fd);
  return true;
}

// A supervision that has not returned by then is a failure, not a hang.
constexpr std::chrono::seconds kSuperviseLimit{30};

// The test's own supervision, on the set's public steps as the daemon's supervisor runs them,
// with signals taken by sigtimedwait. Runs in a child of the test (see superviseInChild), whose
// limit bounds the waits without one.
using Clock = std::chrono::steady_clock;

// One of `signals` (blocked), at most `limit` when one is given; -1 when none came.
int awaitSignal(const sigset_t& signals, std::optional<Clock::duration> limit) {
  if (!limit) return sigwaitinfo(&signals, nullptr);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*limit, limit->zero())).count();
  const timespec wait{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  return sigtimedwait(&signals, nullptr, &wait);
}

// Reaps and restarts until a stop or drain signal ("stop", "drain") or a worker's own exit: then
// its code, once the others were ended, as the daemon ends them before it exits with that code.
std::string supervise(WorkerProcesses& workers, const sigset_t& signals) {
  for (;;) {
    const int received = awaitSignal(signals, workers.untilNextRestart());
    if (received == SIGCHLD) {
      if (const auto code = workers.reap()) {
        workers.stop();
        return std::to_string(*code);
      }
    } else if (received == kDrainSignal) {
      return "drain";
    } else if (received > 0) {
      return "stop";
    }
    workers.restartDue();
  }
}

// After drain: "drained" once every worker has ended, "stop" on a stop signal (a repeated drain
// signal is none), "timed out" once `limit` (none: no limit) has passed.
std::string awaitDrained(WorkerProcesses& workers, const sigset_t& signals, std::optional<Clock::duration> limit) {
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  workers.reap();  // those that ended before the drain signal reached them
  while (workers.running() > 0) {
    std::optional<Clock::duration> left;
    if (deadline) {
      left = *deadline - Clock::now();
      if (*left <= Clock::duration::zero()) return "timed out";
    }
    const int received = awaitSignal(signals, left);
    if (received == SIGCHLD) {
      workers.reap();
    } else if (received > 0 && received != kDrainSignal) {
      return "stop";
    }
  }
  return "drained";
}

// What one supervision came to.
struct Supervision {
  bool finished = false;     // the supervisor returned within the limit and said how
  std::string startError;    // what start failed with
  std::string ended;         // what supervise returned: "stop", "drain" or the exit code
  int stopped = -1;          // what stop returned afterwards
  std::string afterwards;    // what the check right after supervise found wrong
  std::string report;        // the supervisor's standard error
};

// Supervises `count` workers running body(supervisor's pid) in a child process of the test:
// no other thread of the test can take its SIGCHLD, its waitpid(-1) meets only its own
// workers, and one that has not returned within the limit is killed by its pid, its workers
// with it (they die with their parent). `check` runs in the supervisor as soon as supervise
// returns and says what is wrong, if anything.
Supervision superviseInChild(const test::ScratchDir& scratch, size_t count,
                             const std::function<void(pid_t supervisor)>& body,
                             const std::function<std::string()>& check = {}, bool replaceEveryEnd = false) {
  const std::string resultPath = scratch / "result";
  const std::optional<int> status = test::runInChild(
      [&] {
        SupervisedSignals signals;
        test::Redirect err({.err = true}, scratch.path());
        const pid_t supervisor = ::getpid();
        WorkerProcesses workers(count, [&body, supervisor](size_t) { body(supervisor); }, Reporter(true));
        if (replaceEveryEnd) workers.replaceEveryEnd();
        std::string result;
        if (Error e = workers.start()) {
          result = e.text() + "\n";
        } else {
          const std::string ended = supervise(workers, signals.set);
          const std::string afterwards = check ? check() : "";
          result = "\n" + ended + "\n" + std::to_string(workers.stop()) + "\n" + afterwards + "\n";
        }
        std::ofstream(resultPath) << result;
        return 0;
      },
      kSuperviseLimit);
  Supervision run;
  run.report = test::readFile(scratch / test::Redirect::kErrFile);
  if (!status) {
    ADD_FAILURE() << "the supervisor did not return within " << kSuperviseLimit.count()
                  << " s and was killed; it reported:\n" << (run.report.empty() ? "(nothing)" : run.report);
    return run;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << "the supervisor's process ended with wait status " << *status << "; it reported:\n" << run.report;
    return run;
  }
  std::istringstream result(test::readFile(resultPath));
  std::string ended, stopped;
  std::getline(result, run.startError);
  if (run.startError.empty() && std::getline(result, ended) && std::getline(result, stopped) &&
      std::getline(result, run.afterwards)) {
    run.ended = ended;
    run.stopped = std::stoi(stopped);
  }
  run.finished = true;
  return run;
}

TEST(WorkerProcesses, AKilledWorkerIsReportedAndReplacedUntilAStopSignal) {
  test::ScratchDir scratch;
  const std::string marker = scratch / "first";
  // The first worker dies at once; its replacement stops the supervisor.
  const Supervision run = superviseInChild(scratch, 1, [&marker](pid_t supervisor) {
    if (firstToCreate(marker)) ::raise(SIGKILL);
    ::kill(supervisor, SIGTERM);
    idleForEver();
  });
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.startError, "");
  const std::string& report = run.report;
  EXPECT_EQ(run.ended, "stop");
  EXPECT_NE(report.find("WARNING: Worker process "), std::string::npos) << report;
  EXPECT_NE(report.find(" ended by signal 9, starting another.\n"), std::string::npos) << report;
  EXPECT_EQ(run.stopped, 0);
}

TEST(WorkerProcesses, AWorkerThatExitsEndsTheOthersWithItsCode) {
  test::ScratchDir scratch;
  const std::string idler = scratch / "idler";
  // One worker exits with 3 (as a fatal report would); the other would run for ever.
  const Supervision run = superviseInChild(
      scratch, 2,
      [&idler](pid_t) {
        if (firstToCreate(idler)) idleForEver();
        ::usleep(200 * 1000);
        ::_exit(3);
      },
      [&idler]() -> std::string {
        std::ifstream in(idler);
        int pid = 0;
        if (!(in >> pid)) return "no pid in " + idler;
        // ended and reaped before supervise returned
        return ::kill(pid, 0) != 0 ? "" : "worker " + std::to_string(pid) + " is still there";
      });
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.startError, "");
  EXPECT_EQ(run.ended, "3");
  EXPECT_EQ(run.afterwards, "");
}

// A helper process that only its set's end may end: one that exits by itself is replaced, and
// its failing code is what stop returns.
TEST(WorkerProcesses, AProcessReplacedAtEveryEndKeepsItsFailingCodeForStop) {
  test::ScratchDir scratch;
  const std::string marker = scratch / "first";
  const Supervision run = superviseInChild(
      scratch, 1,
      [&marker](pid_t supervisor) {
        if (firstToCreate(marker)) ::_exit(4);
        ::kill(supervisor, SIGTERM);
        idleForEver();
      },
      {}, true);
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.startError, "");
  EXPECT_EQ(run.ended, "stop");
  EXPECT_EQ(run.stopped, 4);
  EXPECT_EQ(run.report.find("ended by signal"), std::string::npos) << run.report;
}

// Stopping tells each worker with the end signal, so that it can write what it owes (the access
// log lines of its open connections) and exit with a code of its own; a worker that does not
// end within the grace (it ignores the signal, or hangs) is killed, and stop still returns.
std::string endMarker;

void noteEndAndExit(int) {
  const int fd = ::open(endMarker.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd >= 0) ::close(fd);
  ::_exit(5);
}

TEST(WorkerProcesses, StopSendsTheEndSignalAndKillsWhatOutstaysTheGrace) {
  struct Case {
    const char* name;
    void (*onEnd)(int);
    int stopped;   // what stop returns
    bool noted;    // the worker ran its handler
  };
  const Case cases[] = {
      {"a worker that answers the end signal", noteEndAndExit, 5, true},
      {"a worker that ignores it", SIG_IGN, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    endMarker = scratch / "ended";
    const Supervision run = superviseInChild(scratch, 1, [&c](pid_t supervisor) {
      std::signal(kEndSignal, c.onEnd);
      ::kill(supervisor, SIGTERM);
      idleForEver();
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.ended, "stop");
    EXPECT_EQ(run.stopped, c.stopped);
    EXPECT_EQ(::access(endMarker.c_str(), F_OK) == 0, c.noted);
  }
}

// A worker that ends once the drain signal reaches it, as a drained worker does.
[[noreturn]] void drainThenExit(int code) {
  sigset_t drain;
  sigemptyset(&drain);
  sigaddset(&drain, kDrainSignal);
  int received = 0;
  sigwait(&drain, &received);
  ::_exit(code);
}

// What one graceful stop came to: how the wait ended, then what stop returned.
struct DrainRun {
  bool finished = false;
  std::string outcome;  // "drained", "stop" or "timed out", a blank, what stop returned
  std::string report;
};

// Supervises `count` workers running body until a drain signal (sent by the supervisor to
// itself), drains them with `limit`, and runs `during` between the drain and the wait.
DrainRun drainInChild(const test::ScratchDir& scratch, size_t count, const std::function<void()>& body,
                      std::optional<std::chrono::milliseconds> limit, const std::function<void()>& during = {}) {
  const std::string resultPath = scratch / "result";
  const std::optional<int> status = test::runInChild(
      [&] {
        SupervisedSignals signals;
        test::Redirect err({.err = true}, scratch.path());
        WorkerProcesses workers(count, [&body](size_t) { body(); }, Reporter(true));
        std::string result = "start failed";
        if (!workers.start()) {
          ::kill(::getpid(), kDrainSignal);
          const std::string ended = supervise(workers, signals.set);
          workers.drain();
          if (during) during();
          const std::string drained = awaitDrained(workers, signals.set, limit);
          result = ended != "drain" ? "no drain signal" : drained;
          result += " " + std::to_string(workers.stop());
        }
        std::ofstream(resultPath) << result;
        return 0;
      },
      kSuperviseLimit);
  DrainRun run;
  run.report = test::readFile(scratch / test::Redirect::kErrFile);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << "the supervisor did not finish; it reported:\n" << run.report;
    return run;
  }
  run.outcome = test::readFile(resultPath);
  run.finished = true;
  return run;
}

TEST(WorkerProcesses, ADrainEndsWhenEveryWorkerHasEnded) {
  test::ScratchDir scratch;
  const DrainRun run = drainInChild(scratch, 3, [] { drainThenExit(0); }, std::nullopt);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.outcome, "drained 0");
  EXPECT_EQ(run.report, "");
}

TEST(WorkerProcesses, ADrainedWorkerIsNotReplaced) {
  test::ScratchDir scratch;
  const std::string marker = scratch / "first";
  // The first worker is killed while draining, the other exits with 3 (a leak check's code).
  const DrainRun run = drainInChild(
      scratch, 2,
      [&marker] {
        if (firstToCreate(marker)) {
          sigset_t drain;
          sigemptyset(&drain);
          sigaddset(&drain, kDrainSignal);
          int received = 0;
          sigwait(&drain, &received);
          ::raise(SIGKILL);
        }
        drainThenExit(3);
      },
      std::nullopt);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.outcome, "drained 3");
  EXPECT_NE(run.report.find("WARNING: Worker process "), std::string::npos) << run.report;
  EXPECT_NE(run.report.find(" ended by signal 9.\n"), std::string::npos) << run.report;
  EXPECT_EQ(run.report.find("starting another"), std::string::npos) << run.report;
}

TEST(WorkerProcesses, ADrainEndsAtItsLimitOrAStopSignal) {
  test::ScratchDir scratch;
  const DrainRun timed = drainInChild(scratch, 2, [] { idleForEver(); }, std::chrono::milliseconds(200));
  ASSERT_TRUE(timed.finished);
  EXPECT_EQ(timed.outcome, "timed out 0");
  // A repeated drain signal is no stop; terminate is.
  const DrainRun stopped = drainInChild(scratch, 2, [] { idleForEver(); }, std::nullopt, [] {
    ::kill(::getpid(), kDrainSignal);
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_TRUE(stopped.finished);
  EXPECT_EQ(stopped.outcome, "stop 0");
}

}  // namespace
}  // namespace qm
