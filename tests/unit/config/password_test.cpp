// The pass phrase prompt from a pipe, a file, /dev/null and a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "config/password.h"
#include "support/child.h"
#include "support/redirect.h"
#include "support/scratch.h"

namespace qm {
namespace {

// Every wait for a pipe or the terminal's child ends by then.
constexpr std::chrono::seconds kLimit{10};

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// One call with standard input from fd; returns (answer, error text, what the writer got).
struct Call {
  std::string answer, error, written;
};
Call callWith(int stdinFd, const std::string& prompt) {
  Pipe writer;
  Result<std::string> r;
  {
    test::Redirect in({.inFd = stdinFd});
    r = GetPassword(prompt, writer.write.get());
  }
  writer.write.reset();
  return {r.value, r.error.text(), test::readUntilEnd(writer.read.get(), kLimit)};
}

TEST(GetPassword, ReadsOneTrimmedLineFromAPipe) {
  struct Case {
    std::string input;
    std::string answer;
    bool eof;
  } cases[] = {
      {"  s3cret phrase \t\n", "s3cret phrase", false},
      {" \t \n", "", false},
      {"first\nsecond\n", "first", false},
      {"no line feed", "no line feed", true},
      {"", "", true},
      {std::string(10000, 'x') + "\n", std::string(10000, 'x'), false},
  };
  for (const auto& c : cases) {
    Pipe in;
    std::thread feeder([&] {
      ASSERT_EQ(::write(in.write.get(), c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
      in.write.reset();
    });
    Call call = callWith(in.read.get(), "Enter key.pem pass phrase: ");
    feeder.join();
    EXPECT_EQ(call.answer, c.answer) << c.input.substr(0, 20);
    EXPECT_EQ(!call.error.empty(), c.eof) << c.input.substr(0, 20) << ": " << call.error;
    EXPECT_EQ(call.written, "Enter key.pem pass phrase: \n");
  }
}

TEST(GetPassword, SecondLineOfOneWriteIsLostToTheNextCall) {
  Pipe in;
  ASSERT_EQ(::write(in.write.get(), "one\ntwo\n", 8), 8);
  in.write.reset();
  EXPECT_EQ(callWith(in.read.get(), "").answer, "one");
  Call second = callWith(in.read.get(), "");
  EXPECT_EQ(second.answer, "");
  EXPECT_FALSE(second.error.empty());
  EXPECT_EQ(second.written, "\n");  // an empty prompt writes nothing but the closing line feed
}

// Mended: /dev/null is a character device but no terminal, so it used to get "/bin/stty -echo"
// and its "Inappropriate ioctl" complaint. Now nothing is started and nothing but the prompt
// and its line feed is written, for every standard input that is no terminal.
TEST(GetPassword, NoTerminalGetsNoTerminalCommand) {
  struct Case {
    const char* name;
    std::string path;  // opened as standard input; empty: a pipe with an answer in it
    std::string answer, error;
  } cases[] = {
      {"/dev/null", "/dev/null", "", "read standard input: end of file"},
      {"pipe", "", "piped", ""},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const std::optional<int> status = test::runInChild(
        [&] {
          static volatile sig_atomic_t children = 0;
          struct sigaction sa {};
          sa.sa_handler = [](int) { children = children + 1; };
          sigemptyset(&sa.sa_mask);
          sa.sa_flags = SA_RESTART;
          if (::sigaction(SIGCHLD, &sa, nullptr) != 0) return 10;
          Pipe answer;
          UniqueFd in(c.path.empty() ? answer.read.release() : ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
          if (!in.valid()) return 11;
          if (c.path.empty() && ::write(answer.write.get(), "piped\n", 6) != 6) return 12;
          answer.write.reset();
          Call call;
          {
            // Standard error goes to a file of the test's: a command started would write there.
            test::Redirect err({.err = true}, dir.path());
            call = callWith(in.get(), "Enter k pass phrase: ");
          }
          if (children != 0) return 20;
          if (call.answer != c.answer) return 21;
          if (call.error != c.error) return 22;
          if (call.written != "Enter k pass phrase: \n") return 23;
          return 0;
        },
        kLimit);
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status)) << c.name << " status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << c.name << " (20: a command was started, 21-23: answer, error, prompt)";
    EXPECT_EQ(test::readFile(dir.path() + "/" + test::Redirect::kErrFile), "") << c.name;
  }
}

// A child process on a pseudo-terminal: its answer goes back through a pipe.
class OnTerminal {
 public:
  OnTerminal() {
    Pipe result;
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      const struct rlimit noCore {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      auto r = GetPassword("Enter tty.key pass phrase: ", STDERR_FILENO);
      const std::string out = r.value + "|" + r.error.text();
      [[maybe_unused]] ssize_t n = ::write(result.write.get(), out.data(), out.size());
      ::_exit(0);
    }
    result.write.reset();
    result_ = std::move(result.read);
  }
  ~OnTerminal() {
    if (pid_ > 0) test::endChild(pid_);
    if (master_ >= 0) ::close(master_);
  }

  bool echoOn() const {
    struct termios t {};
    ::tcgetattr(master_, &t);
    return t.c_lflag & ECHO;
  }
  // Waits (bounded) until the terminal's echo is as wanted.
  bool waitForEcho(bool on) const {
    for (int i = 0; i < 500; ++i) {
      if (echoOn() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (bounded) until the terminal has shown text.
  bool waitForScreen(const std::string& text) {
    pollfd p{master_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return shown_.find(text) != std::string::npos;
  }
  void type(const std::string& text) const { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  // What the terminal showed so far, read until it stays quiet for a moment (or for long).
  std::string screen() {
    pollfd p{master_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 200) > 0) {
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return shown_;
  }
  std::string result() { return test::readUntilEnd(result_.get(), kLimit); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The child's wait status; one that does not end in time is killed, which the checks of
  // its status then show.
  int wait() {
    std::optional<int> status = test::waitChild(pid_, kLimit);
    if (!status) {
      ADD_FAILURE() << "the child on the terminal did not end within " << kLimit.count() << " s";
      status = test::endChild(pid_);
    }
    pid_ = -1;
    return *status;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  UniqueFd result_;
  std::string shown_;
};

// Typed once echo is off, as a person would, and typed ahead the moment the prompt shows, as a
// script would. Mended: echo used to go off only after the prompt was written, and an answer
// sent on sight of the prompt was echoed back. The terminal now shows the prompt and its line
// feed and nothing else, every time.
TEST(GetPassword, SwitchesEchoOffOnATerminal) {
  struct Case {
    const char* when;
    bool waitForEchoOff;
    int tries;
  } cases[] = {
      {"once echo is off", true, 1},
      {"the moment the prompt shows", false, 10},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.tries; ++i) {
      OnTerminal tty;
      ASSERT_TRUE(tty.waitForScreen("Enter tty.key pass phrase: ")) << c.when << ": " << tty.screen();
      if (c.waitForEchoOff) {
        ASSERT_TRUE(tty.waitForEcho(false)) << c.when;
      }
      tty.type("  hunter two \n");
      EXPECT_EQ(tty.result(), "hunter two|") << c.when;
      const int status = tty.wait();
      EXPECT_TRUE(WIFEXITED(status)) << c.when;
      EXPECT_TRUE(tty.waitForEcho(true)) << c.when;
      EXPECT_EQ(tty.screen(), "Enter tty.key pass phrase: \r\n") << c.when << ", try " << i;
    }
  }
}

TEST(GetPassword, EndingSignalWhileEchoIsOffSwitchesItBackOn) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    OnTerminal tty;
    ASSERT_TRUE(tty.waitForEcho(false)) << sig;
    tty.type("half typed");
    tty.signal(sig);
    const int status = tty.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " status " << status;
    EXPECT_TRUE(tty.waitForEcho(true)) << sig;
    const std::string shown = tty.screen();
    EXPECT_TRUE(shown.ends_with("\r\n")) << sig << ": " << shown;  // the closing line feed too
    EXPECT_EQ(shown.find("half"), std::string::npos) << sig << ": " << shown;
  }
}

}  // namespace
}  // namespace qm
