// The unit tests' own helpers: scratch folders, redirected standard streams, bounded waits.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/fd.h"
#include "support/child.h"
#include "support/redirect.h"
#include "support/scratch.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Exercises the helpers that other tests rely on: scratch folders, environment guards, stream
// redirection and limited waits for children and descriptors. The small functions at the top turn
// system state into comparable values, such as the identity of an open file or the text left on
// standard input. The tests create a helper in an inner scope, look at its effect there, and check
// after the scope that the old state is back. Where a helper is meant to report a failure, the
// test intercepts that failure and compares its message.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The file a descriptor is open on, to see that a redirection was undone.
std::pair<dev_t, ino_t> fileOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0) << fd;
  return {st.st_dev, st.st_ino};
}

// Reads until end of file or an error. The 21 characters the redirection test supplies arrive as
// three reads of 7, and a fourth read returning 0 ends the loop.
std::string readStdin() {
  std::string got;
  char buf[7];  // small, so that the text comes in several reads
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(ScratchDir, FilesInsideAndRemovalWithTheValue) {
  std::string path;
  {
    test::ScratchDir dir("qm-support");
    path = dir.path();
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("qm-support-")) << path;
    EXPECT_EQ(dir / "a", path + "/a");
    const std::string file = dir.write("sub/deeper/f.txt", "text\n", 0600);
    EXPECT_EQ(file, path + "/sub/deeper/f.txt");
    EXPECT_EQ(test::readFile(file), "text\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, so the comparison is with
    // the mode passed to write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.mkdir("x/y")));
  }
  EXPECT_FALSE(exists(path));

  test::ScratchDir outer;
  test::ScratchDir inner("qm-inner", outer.path());
  EXPECT_TRUE(inner.path().starts_with(outer.path() + "/qm-inner-")) << inner.path();
}

TEST(ScratchDir, AForkedChildThatDestroysItLeavesItToTheTest) {
  // Held by pointer so that the child and the parent can each destroy their own copy at a chosen
  // moment.
  auto* dir = new test::ScratchDir;
  const std::string path = dir->path();
  const auto status = test::runInChild(
      [dir] {
        delete dir;  // the child's copy, as a death test's exit destroys statics
        return 0;
      },
      10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(exists(path));
  delete dir;
  EXPECT_FALSE(exists(path));
}

// Compares by content rather than by pointer and keeps an unset variable apart from one set to the
// empty string.
std::optional<std::string> text(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(EnvGuard, RestoresValueOrAbsence) {
  const char* name = "QM_SUPPORT_TEST_VARIABLE";
  struct {
    // The old state is set up before the guard exists, and the same value is expected again once
    // the guard has gone.
    const char* before;  // nullptr: not set
    const char* during;
  } cases[] = {{nullptr, "set"}, {nullptr, nullptr}, {"old", "new"}, {"old", nullptr}, {"old", ""}};
  for (const auto& c : cases) {
    if (c.before) ::setenv(name, c.before, 1);
    {
      test::EnvGuard guard(name, c.during);
      EXPECT_EQ(text(std::getenv(name)), text(c.during));
    }
    EXPECT_EQ(text(std::getenv(name)), text(c.before));
    ::unsetenv(name);
  }
}

TEST(ReadFile, MissingFileIsAFailure) {
  test::ScratchDir dir;
  // A value other than the expected one, so that the last check proves the failing call still
  // returned an empty text.
  std::string got = "unchanged";
  EXPECT_NONFATAL_FAILURE(got = test::readFile(dir / "missing"), "No such file or directory");
  EXPECT_EQ(got, "");
}

TEST(Redirect, InputFromTextOutputsIntoStringsThenBack) {
  // Device and inode identify the open file, so comparing them after the scopes shows that the
  // original streams are back, not just some open descriptor.
  const auto in = fileOf(STDIN_FILENO), out = fileOf(STDOUT_FILENO), err = fileOf(STDERR_FILENO);
  {
    test::Redirect outer({.out = true});
    std::fputs("before,", stdout);  // still buffered at the switch: belongs to the outer capture
    {
      test::Redirect r({.in = "two\nlines without end", .out = true, .err = true});
      EXPECT_EQ(readStdin(), "two\nlines without end");
      std::printf("printed %d", 1);
      std::fputs("on error", stderr);
      EXPECT_EQ(r.out(), "printed 1");
      EXPECT_EQ(r.err(), "on error");
      // This goes past the stdio buffer. It still lands after the printed text, because the
      // earlier call to out() has flushed that text into the file.
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, " and written", 12);
      EXPECT_EQ(r.out(), "printed 1 and written");
      std::fputs(" buffered at the end", stdout);
      EXPECT_EQ(r.out(), "printed 1 and written buffered at the end");
    }
    std::fputs(" after", stdout);
    // The inner value flushed "before," into the outer file when it took over, and its destructor
    // flushed its own text before restoring. So the outer file holds just what was printed around
    // the inner scope.
    EXPECT_EQ(outer.out(), "before, after");
  }
  EXPECT_EQ(fileOf(STDIN_FILENO), in);
  EXPECT_EQ(fileOf(STDOUT_FILENO), out);
  EXPECT_EQ(fileOf(STDERR_FILENO), err);
}

TEST(Redirect, StreamsNotAskedForStayAndNestedValuesUnwind) {
  const auto in = fileOf(STDIN_FILENO), err = fileOf(STDERR_FILENO);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null.valid());
  {
    test::Redirect outer({.err = true});
    EXPECT_EQ(fileOf(STDIN_FILENO), in);
    {
      test::Redirect inner({.inFd = null.get(), .err = true});
      EXPECT_EQ(fileOf(STDIN_FILENO), fileOf(null.get()));
      std::fputs("inner", stderr);
      EXPECT_EQ(inner.err(), "inner");
    }
    EXPECT_EQ(fileOf(STDIN_FILENO), in);
    std::fputs("outer", stderr);
    EXPECT_EQ(outer.err(), "outer");
  }
  EXPECT_TRUE(null.valid());  // the descriptor given for input stays the caller's
  // The flag shows that the caller's descriptor was duplicated onto standard input and not altered
  // itself.
  EXPECT_EQ(fcntl(null.get(), F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(fileOf(STDERR_FILENO), err);
}

// A pipe would fill at 64 KiB and block the writer for ever.
TEST(Redirect, CapturesMoreThanAPipeHolds) {
  // 1 << 20 is 1048576 bytes, sixteen times 64 KiB.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(test::captureStderr([&] { std::fwrite(big.data(), 1, big.size(), stderr); }), big);
}

TEST(RedirectDeathTest, AChildWritesIntoTheTestsFolder) {
  test::ScratchDir dir;
  EXPECT_EXIT(
      {
        test::Redirect r({.out = true, .err = true}, dir.path());
        std::fputs("out of the child", stdout);
        std::fputs("from the child", stderr);
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
  // std::exit flushes the child's stdio buffers but does not destroy the redirection on its stack,
  // so the parent finds both texts in the folder it owns.
  EXPECT_EQ(test::readFile(dir / test::Redirect::kOutFile), "out of the child");
  EXPECT_EQ(test::readFile(dir / test::Redirect::kErrFile), "from the child");
}

TEST(RunInChild, ExitCodeOrKilledAtTheLimit) {
  struct {
    const char* name;
    std::function<int()> body;
    std::optional<int> code;  // nothing: still running at the limit
  } cases[] = {
      {"returns 0", [] { return 0; }, 0},
      {"returns 7", [] { return 7; }, 7},
      {"never ends", []() -> int {
         for (;;) ::pause();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto status = test::runInChild(c.body, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.code) {
      EXPECT_FALSE(status.has_value()) << c.name;
      // The lower bound shows that the child was given the whole limit; the one further down
      // catches a wait that goes on long after it.
      EXPECT_GE(took, 300ms) << c.name;
    } else {
      ASSERT_TRUE(status.has_value()) << c.name;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == *c.code) << c.name << ": " << *status;
    }
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST(WaitChild, TimesOutThenEndChildKills) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child must not leave this loop, or it would carry on running the tests as a second copy
    // of the process.
    for (;;) ::pause();
  }
  EXPECT_FALSE(test::waitChild(pid, 100ms).has_value());
  // The timed-out wait has not reaped the child, so the pid still belongs to it and can be killed
  // and waited for here.
  const int status = test::endChild(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_NONFATAL_FAILURE(test::waitChild(pid, 100ms), "waitpid");  // reaped: no longer a child
}

TEST(ReadUntilEnd, WholeTextOrWhatCameByTheLimit) {
  for (bool closeWriter : {true, false}) {
    // A socket pair: a writer whose reader went away fails instead of raising SIGPIPE.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    // With closeWriter the text is 1 MiB and the reader must see it through to end of file.
    // Without it the text is 3 bytes and the writer stays open, so only the limit can end the
    // read.
    const std::string text(closeWriter ? 1 << 20 : 3, 'y');  // the long one is read while written
    std::thread feeder([&] {
      EXPECT_EQ(::send(writer.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
      // Closing the writing end is what gives the reader its end of file.
      if (closeWriter) writer.reset();
    });
    std::string got;
    if (closeWriter) {
      got = test::readUntilEnd(reader.get(), 10s);
    } else {
      EXPECT_NONFATAL_FAILURE(got = test::readUntilEnd(reader.get(), 300ms), "no end of file");
    }
    reader.reset();  // a feeder still sending fails now rather than waiting for ever
    feeder.join();
    EXPECT_EQ(got, text) << closeWriter;
  }
}

}  // namespace
}  // namespace qm
