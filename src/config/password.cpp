// The pass phrase prompt.
#include "config/password.h"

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
// The terminal's settings from before the prompt, put back by the signal handler too.
struct termios gSaved {};

// A signal that ends the process while echo is off must not leave the terminal silent.
void restoreEchoAndEnd(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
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

// Echo off on the terminal that standard input is, for the life of the value, then the
// settings from before. TCSANOW keeps what was typed ahead for the read.
class EchoOff {
 public:
  EchoOff() {
    struct termios quiet = gSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) error_ = Error::fromErrno(errno, "switch echo off");
  }
  ~EchoOff() { (void)restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  const Error& error() const { return error_; }
  Error restore() {
    if (restored_ || error_) return {};
    restored_ = true;
    while (::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved) != 0) {
      if (errno != EINTR) return Error::fromErrno(errno, "switch echo on");
    }
    return {};
  }

 private:
  Error error_;
  bool restored_ = false;
};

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

// The prompt on a terminal: echo goes off before the prompt is written, so an answer sent the
// moment the prompt shows is never echoed.
Result<std::string> readOnTerminal(std::string_view prompt, int writerFd) {
  EchoSignalGuard guard(writerFd);
  EchoOff echoOff;
  if (!prompt.empty()) writeAll(writerFd, prompt);
  if (echoOff.error()) return {{}, echoOff.error()};
  auto line = readLine();
  Error echoErr = echoOff.restore();
  if (!line.error) line.error = echoErr;
  return line;
}

}  // namespace

// Only a terminal gets terminal calls: /dev/null is a character device but no terminal.
Result<std::string> GetPassword(std::string_view prompt, int writerFd) {
  Result<std::string> answer;
  if (::tcgetattr(STDIN_FILENO, &gSaved) == 0) {
    answer = readOnTerminal(prompt, writerFd);
  } else {
    if (!prompt.empty()) writeAll(writerFd, prompt);
    answer = readLine();
  }
  writeAll(writerFd, "\n");
  return {std::string(trimSpace(answer.value)), answer.error};
}

}  // namespace qm
