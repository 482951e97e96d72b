// Process attributes of the daemon child, and its start under them.
#include "cli/procattr.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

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
constexpr const char* kSteps[] = {"setgroups", "setgid", "setuid", "keep descriptor", "exec"};

// The inherited environment with attr's entries in place of any of the same name.
std::vector<std::string> childEnvironment(const ProcAttr& attr) {
  auto named = [](std::string_view entry, std::string_view other) {
    const size_t eq = other.find('=');
    return entry.starts_with(other.substr(0, eq == std::string_view::npos ? other.size() : eq + 1));
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    bool replaced = false;
    for (const std::string& added : attr.environment) replaced = replaced || named(*entry, added);
    if (!replaced) env.emplace_back(*entry);
  }
  env.insert(env.end(), attr.environment.begin(), attr.environment.end());
  return env;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (const std::string& s : strings) list.push_back(const_cast<char*>(s.c_str()));
  list.push_back(nullptr);
  return list;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void becomeChild(const std::string& path, char* const* argv, char* const* envp, const ProcAttr& attr,
                              int reportFd) {
  auto fail = [reportFd](int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] ssize_t n = ::write(reportFd, &failure, sizeof failure);
    ::_exit(127);
  };
  // Groups first, then the group id, then the user id: after setuid the others are out of reach.
  if (attr.clearGroups && ::setgroups(0, nullptr) != 0) fail(0);
  if (::setgid(static_cast<gid_t>(attr.gid)) != 0) fail(1);
  if (::setuid(static_cast<uid_t>(attr.uid)) != 0) fail(2);
  if (attr.keepFd >= 0 && ::fcntl(attr.keepFd, F_SETFD, 0) != 0) fail(3);
  ::execve(path.c_str(), argv, envp);
  fail(4);
  ::_exit(127);
}

}  // namespace

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) {
  ProcAttr attr;
  attr.uid = uid;
  attr.gid = gid;
  attr.clearGroups = ::geteuid() == 0;
  return attr;
}

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr) {
  std::vector<char*> args = pointers(argv);
  const std::vector<std::string> env = childEnvironment(attr);
  std::vector<char*> envp = pointers(env);

  // What stdio holds would otherwise be written a second time by a child that fails early.
  std::fflush(nullptr);
  // The write end closes on a successful exec, so the parent reads end of file then.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, Error::fromErrno(errno, "pipe")};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, Error::fromErrno(errno, "fork")};
  if (pid == 0) becomeChild(path, args.data(), envp.data(), attr, writeEnd.get());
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
