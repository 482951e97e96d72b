// The pass phrase prompt.
#include "config/password.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "common/build.h"
#include "common/report.h"
#include "common/strings.h"

namespace qm {

extern const char kPasswordRevision[] = "$Rev: 5546 $";

namespace {

constexpr size_t kBufferSize = 4096;
constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGQUIT};

volatile sig_atomic_t gWriterFd = STDERR_FILENO;

// A signal that ends the process while echo is off must not leave the terminal silent.
void restoreEchoAndEnd(int sig) {
  struct termios t;
  if (::tcgetattr(STDIN_FILENO, &t) == 0) {
    t.c_lflag |= ECHO;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  [[maybe_unused]] ssize_t n = ::write(gWriterFd, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Catches the ending signals that are at their default action, for the life of the value.
class EchoSignalGuard {
 public:
  explicit EchoSignalGuard(int writerFd) {
    gWriterFd = writerFd;
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction old {};
      if (::sigaction(kEndingSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = restoreEchoAndEnd;
      sigemptyset(&sa.sa_mask);
      installed_[i] = ::sigaction(kEndingSignals[i], &sa, &old_[i]) == 0;
    }
  }
  ~EchoSignalGuard() {
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
    }
  }
  EchoSignalGuard(const EchoSignalGuard&) = delete;
  EchoSignalGuard& operator=(const EchoSignalGuard&) = delete;

 private:
  std::array<struct sigaction, kEndingSignals.size()> old_{};
  std::array<bool, kEndingSignals.size()> installed_{};
};

// Runs "/bin/stty <arg>" on the process's own standard files, with an empty environment.
Error runStty(const char* arg) {
  const char* argv[] = {"stty", arg, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, "/bin/stty", nullptr, nullptr, const_cast<char**>(argv), envp); rc != 0) {
    return Error::fromErrno(rc, "start /bin/stty");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait for /bin/stty");
  }
  return {};
}

// Up to and including the first line feed, through a buffer of this call's own: what the
// last read brought in after the line feed is not kept.
Result<std::string> readLine() {
  std::vector<char> buffer(kBufferSize);
  std::string line;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {line, Error::fromErrno(errno, "read standard input")};
    if (n == 0) return {line, Error::fromText("read standard input: end of file")};
    const char* lf = static_cast<const char*>(std::memchr(buffer.data(), '\n', static_cast<size_t>(n)));
    line.append(buffer.data(), lf ? static_cast<size_t>(lf + 1 - buffer.data()) : static_cast<size_t>(n));
    if (lf) return {line, {}};
  }
}

// A failed status query counts as standard input that is not a terminal.
bool stdinIsCharDevice() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

Result<std::string> readAnswer(int writerFd) {
  if (!stdinIsCharDevice()) return readLine();
  EchoSignalGuard guard(writerFd);
  if (Error err = runStty("-echo")) return {{}, err};
  auto line = readLine();
  Error echoErr = runStty("echo");
  if (!line.error) line.error = echoErr;
  return line;
}

}  // namespace

Result<std::string> GetPassword(std::string_view prompt, int writerFd) {
  if (!prompt.empty()) writeAll(writerFd, prompt);
  auto answer = readAnswer(writerFd);
  writeAll(writerFd, "\n");
  return {std::string(trimSpace(answer.value)), answer.error};
}

}  // namespace qm
