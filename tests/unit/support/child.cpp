// Bounded waits for child processes and pipes.
#include "support/child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollGap = std::chrono::milliseconds(5);

}  // namespace

// Returns the raw wait status, so callers need WIFEXITED and WEXITSTATUS to get an exit code. A
// timeout gives nullopt without recording a test failure, leaving the child running and unreaped.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
      return std::nullopt;
    }
    // Checked after waitpid, so even a zero limit polls the child once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollGap);
  }
}

int endChild(pid_t pid, std::chrono::milliseconds limit) {
  // Until it is reaped, the pid cannot be anyone else's.
  ::kill(pid, SIGKILL);
  if (auto status = waitChild(pid, limit)) return *status;
  ADD_FAILURE() << "child " << pid << " still there " << limit.count() << " ms after SIGKILL";
  return -1;
}

std::optional<int> runInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  // Output buffered so far would otherwise be written again by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // Reported when body throws, since the exception must not unwind into the parent's test code
    // copied by fork.
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    // _exit skips stdio's own flush, so the child's output has to be pushed out first.
    std::fflush(nullptr);
    ::_exit(code);
  }
  // On timeout the child is killed and reaped, and its kill status is dropped so that the caller
  // sees nullopt.
  if (auto status = waitChild(pid, limit)) return status;
  endChild(pid);
  return std::nullopt;
}

// Data arriving does not extend the deadline. On timeout or error the text read so far is returned
// along with a recorded failure.
std::string readUntilEnd(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Less than a whole millisecond left truncates to 0 and counts as a timeout.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << "no end of file on descriptor " << fd << " within " << limit.count() << " ms; got so far: " << got;
      return got;
    }
    // A failed poll skips the read and takes the error branch below with poll's errno.
    const ssize_t n = ready > 0 ? ::read(fd, buf, sizeof buf) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "read descriptor " << fd << ": " << std::strerror(errno);
      return got;
    }
    if (n == 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qm::test
