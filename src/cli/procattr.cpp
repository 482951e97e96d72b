// Process attributes of the daemon child, and its start under them.
#include "cli/procattr.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/build.h"
#include "common/fd.h"

namespace qm {

extern const char kProcattrRevision[] = "$Rev: 5347 $";

namespace {

// What the child reports through the pipe when a step before exec fails.
struct ChildFailure {
  int step;
  int err;
};
constexpr const char* kSteps[] = {"setgroups", "setgid", "setuid", "exec"};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void becomeChild(const std::string& path, char* const* argv, const ProcAttr& attr, int reportFd) {
  auto fail = [reportFd](int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] ssize_t n = ::write(reportFd, &failure, sizeof failure);
    ::_exit(127);
  };
  // Groups first, then the group id, then the user id: after setuid the others are out of reach.
  if (attr.clearGroups && ::setgroups(0, nullptr) != 0) fail(0);
  if (::setgid(static_cast<gid_t>(attr.gid)) != 0) fail(1);
  if (::setuid(static_cast<uid_t>(attr.uid)) != 0) fail(2);
  ::execv(path.c_str(), argv);
  fail(3);
  ::_exit(127);
}

}  // namespace

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) { return ProcAttr{uid, gid, ::geteuid() == 0}; }

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // What stdio holds would otherwise be written a second time by a child that fails early.
  std::fflush(nullptr);
  // The write end closes on a successful exec, so the parent reads end of file then.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, Error::fromErrno(errno, "pipe")};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, Error::fromErrno(errno, "fork")};
  if (pid == 0) becomeChild(path, args.data(), attr, writeEnd.get());
  writeEnd.reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return {pid, {}};
  if (n != static_cast<ssize_t>(sizeof failure)) return {-1, Error::fromErrno(errno, "start " + path)};
  return {-1, Error::fromErrno(failure.err, "start " + path + ": " + kSteps[failure.step])};
}

}  // namespace qm
