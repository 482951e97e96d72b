// Supervision of worker processes: replacement of a killed worker, a worker's own exit, stop.
#include "tunnel/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>

#include "cli/options.h"
#include "support/scratch.h"

namespace qm {
namespace {

class SupervisedSignals {
 public:
  SupervisedSignals() {
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaddset(&set, sig);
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

TEST(WorkerProcesses, AKilledWorkerIsReportedAndReplacedUntilAStopSignal) {
  test::ScratchDir scratch;
  const std::string marker = scratch / "first";
  SupervisedSignals signals;
  // The first worker dies at once; its replacement stops the supervisor.
  WorkerProcesses workers(1, [&marker] {
    if (firstToCreate(marker)) ::raise(SIGKILL);
    ::kill(::getppid(), SIGTERM);
    idleForEver();
  });
  ASSERT_FALSE(workers.start());
  optMono = true;
  testing::internal::CaptureStderr();
  const auto ended = workers.supervise(signals.set);
  const std::string report = testing::internal::GetCapturedStderr();
  optMono = false;
  EXPECT_FALSE(ended.has_value());
  EXPECT_NE(report.find("WARNING: Worker process "), std::string::npos) << report;
  EXPECT_NE(report.find(" ended by signal 9, starting another.\n"), std::string::npos) << report;
  EXPECT_EQ(workers.stop(), 0);
}

TEST(WorkerProcesses, AWorkerThatExitsEndsTheOthersWithItsCode) {
  test::ScratchDir scratch;
  const std::string idler = scratch / "idler";
  SupervisedSignals signals;
  // One worker exits with 3 (as a fatal report would); the other would run for ever.
  WorkerProcesses workers(2, [&idler] {
    if (firstToCreate(idler)) idleForEver();
    ::usleep(200 * 1000);
    ::_exit(3);
  });
  ASSERT_FALSE(workers.start());
  EXPECT_EQ(workers.supervise(signals.set), std::optional<int>(3));
  std::ifstream in(idler);
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped before supervise returned
}

}  // namespace
}  // namespace qm
