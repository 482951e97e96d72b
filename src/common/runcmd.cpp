// Running a command with its standard output captured, through posix_spawn.
#include "common/runcmd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/format.h"

// Runs a child program through posix_spawn and returns what it wrote to standard output.
// runAndCapture makes a pipe, puts its write end on the child's standard output, starts the child,
// closes its own write end, reads to end of file and then waits for the exit status. Reading comes
// before waiting because a child that fills the pipe blocks until someone drains it, and so would
// never exit.
extern char** environ;

namespace qm {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Joined with plain spaces and no quoting, since the result is used in error texts; the child's
// arguments are built separately as an argv array.
std::string commandLine(const std::string& path, const std::vector<std::string>& args) {
  std::string line = path;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

Error readToEnd(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read");
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

Error waitFor(pid_t pid, const std::string& command) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait " + command);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Error::fromText(Sprintf("%s: exit status %d", command, WEXITSTATUS(status)));
  // Without WUNTRACED, waitpid reports only ended children, so one that did not exit was killed by
  // a signal.
  return Error::fromText(Sprintf("%s: signal: %s", command, ::strsignal(WTERMSIG(status))));
}

}  // namespace

Result<std::string> runAndCapture(const std::string& path, const std::vector<std::string>& args) {
  const std::string command = commandLine(path, args);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {{}, Error::fromErrno(errno, "pipe")};
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argvStore{path};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStore's strings, so argvStore must stay unchanged until the
  // spawn returns.
  for (auto& arg : argvStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return {{}, Error::fromErrno(rc, "fork/exec " + path)};
  writeEnd.reset();  // the child holds the only write end now, so end of file means it is done

  std::string out;
  Error readError = readToEnd(readEnd.get(), out);
  // The child is waited for even after a failed read, so it does not stay a zombie; its exit error
  // then takes precedence.
  Error exitError = waitFor(pid, command);
  if (exitError) return {{}, exitError};
  if (readError) return {{}, readError};
  return {std::move(out), {}};
}

}  // namespace qm
