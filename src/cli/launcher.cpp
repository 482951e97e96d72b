// The launcher: loads the certificate material and hands the configuration to the daemon child.
#include "cli/launcher.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/daemon.h"
#include "cli/procattr.h"
#include "common/argzero.h"
#include "common/execdir.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/report.h"
#include "common/strings.h"
#include "common/tempfile.h"
#include "common/userids.h"
#include "config/codec.h"
#include "config/discovery.h"
#include "config/loader.h"
#include "config/validate.h"
#include "config/warnings.h"
#include "tunnel/process/runner.h"

namespace qm {
namespace {

// The name of the real user running the launcher.
Result<std::string> currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) {
    if (rc != 0) return {{}, Error::fromErrno(rc, "user: lookup userid " + std::to_string(::getuid()))};
    return {{}, Error::fromText("user: unknown userid " + std::to_string(::getuid()))};
  }
  return {entry.pw_name, {}};
}

// The user name as a message shows it: one too long to be looked up is cut to its first 64
// bytes, and a NUL byte is shown escaped.
std::string shownUserName(const std::string& name) {
  if (name.size() > kMaxAccountNameSize) return showNulBytes(name.substr(0, 64)) + "...";
  return showNulBytes(name);
}

std::vector<std::string> childArguments(const std::string& exe, const std::string& handoff, const LaunchSettings& settings) {
  std::vector<std::string> argv{exe, "--daemon", "--config", handoff};
  if (settings.mono) argv.push_back("--mono");
  if (settings.showPid) argv.push_back("--show-pid");
  return argv;
}

// Waits until the daemon child says it serves (one byte on `ready`) or ends without a word (end
// of file once its descriptor, and only its, is closed). Returns 0 in the first case, else the
// child's exit code, or 128 + the signal that killed it, as a shell gives it.
int awaitServing(const UniqueFd& ready, pid_t child) {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(ready.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return 0;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) return 4;  // cannot happen to a child of ours; a failure all the same
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 4;
}

// The hand-off file holds keys and pass phrases: it goes whenever a later step fails.
[[noreturn]] void failAfterHandoff(const std::string& handoff, const Failure& failure, const Reporter& reporter) {
  if (!handoff.empty()) removeHandoff(handoff, reporter);
  reporter.fatal(failure);
}

// A start's preparation, the failure handed back: see prepareStart.
Outcome<Prepared> prepareConfig(Config config, const std::string& configPath, const UnknownKeys& unknownKeys,
                                const Reporter& reporter, const KeyPassphrases* remembered = nullptr) {
  Outcome<Prepared> ready;
  warnUnread(config, unknownKeys, reporter);
  if ((ready.failure = validateConfig(config))) return ready;
  auto loaded = loadConfig(std::move(config), configPath, reporter, remembered);
  if ((ready.failure = loaded.failure)) return ready;
  ready.value.config = std::move(loaded.value);
  Config& prepared = ready.value.config;
  if (prepared.User.empty()) {
    auto user = currentUserName();
    if (user.error) {
      ready.failure = Failure::because(user.error, 4, "Failed to get current user.");
      return ready;
    }
    prepared.User = user.value;
  }
  const auto ids = GetUserIds(prepared.User, prepared.Group);
  if (ids.error) {
    ready.failure = Failure::because(ids.error, 4, "Failed to get user %s information.", shownUserName(prepared.User));
    return ready;
  }
  ready.value.uid = ids.value.uid;
  ready.value.gid = ids.value.gid;
  return ready;
}

// The account a daemon runs as, by name. One started by hand from a file that names none runs
// as whoever started it: a reload's file that names no account, or that one, changes nothing.
std::string runningUser(const Config& running) {
  if (!running.User.empty()) return running.User;
  auto user = currentUserName();
  return user.error ? std::string() : user.value;
}

}  // namespace

Prepared prepareStart(Config config, const std::string& configPath, const UnknownKeys& unknownKeys,
                      const Reporter& reporter) {
  auto ready = prepareConfig(std::move(config), configPath, unknownKeys, reporter);
  if (ready.failure) reporter.fatal(*ready.failure);
  return std::move(ready.value);
}

ConfigReader reloadReader(std::string configPath, const Config& running) {
  return [configPath = std::move(configPath), remembered = rememberPassphrases(running), user = runningUser(running),
          group = running.Group](const Reporter& reporter) mutable -> Outcome<Config> {
    auto found = discoverConfig(configPath, reporter, kMaxFileSize);
    if (found.failure) return {{}, found.failure};
    auto ready = prepareConfig(std::move(found.value.config), found.value.path, found.value.unknownKeys, reporter,
                               &remembered);
    if (ready.failure) return {{}, ready.failure};
    Config& next = ready.value.config;
    // What worked for a key file now is what the next reload tries after the file's own.
    for (auto& [key, passphrase] : rememberPassphrases(next)) remembered[key] = passphrase;
    if (next.User != user || next.Group != group) {
      reporter.warn("User and group changes take effect at the next start.");
      next.User = user;
      next.Group = group;
    }
    return {std::move(next), std::nullopt};
  };
}

void runLauncher(Config config, const UnknownKeys& unknownKeys, const LaunchSettings& settings) {
  const Reporter reporter(settings.mono);
  const Prepared ready = prepareStart(std::move(config), settings.configPath, unknownKeys, reporter);
  // Writing the loaded records cannot fail ("Failed to convert configuration." has no cause
  // left): invalid UTF-8 is replaced rather than refused. A pass phrase that is not UTF-8 has
  // made way for its decrypted key already.
  const std::string handoffText = encodeHandoff(ready.config);
  const auto configFile = absPath(settings.configPath);
  const std::string reloadPath = configFile.error ? settings.configPath : configFile.value;
  if (settings.foreground) {
    runDaemon(ready.config,
              DaemonSettings{settings.mono, settings.showPid, reloadReader(reloadPath, ready.config), reloadPath});
  }
  // The child would refuse a longer text after this launcher had reported nothing wrong.
  if (handoffText.size() > kMaxHandoffSize) {
    const auto tooLarge = Error::fromText("the configuration with its certificate and key texts is larger than " +
                                          std::to_string(kMaxHandoffSize >> 20) + " MiB");
    reporter.fatal(Failure::because(tooLarge, 4, "Failed to create temporary file."));
  }

  const auto handoff = CreateTempByData(handoffText, 0600, ready.uid, ready.gid, "quillmoor-");
  if (handoff.error) {
    failAfterHandoff(handoff.value, Failure::because(handoff.error, 4, "Failed to create temporary file."), reporter);
  }
  const auto exe = ResolveExecutable(ArgZero());
  if (exe.error) {
    failAfterHandoff(handoff.value, Failure::because(exe.error, 4, "Failed to fetch quillmoor exectable path."),
                     reporter);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const Error pipeFailed = Error::fromErrno(errno, "pipe");
    failAfterHandoff(handoff.value, Failure::because(pipeFailed, 4, "Failed to start daemon process."), reporter);
  }
  const UniqueFd servingRead(fds[0]);
  UniqueFd servingWrite(fds[1]);
  ProcAttr attr = buildProcAttr(ready.uid, ready.gid);
  attr.keepFd = servingWrite.get();
  attr.environment.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(servingWrite.get()));
  attr.environment.push_back(std::string(kReloadPathVariable) + "=" + reloadPath);
  const auto started = startProcess(exe.value, childArguments(exe.value, handoff.value, settings), attr);
  if (started.error) {
    failAfterHandoff(handoff.value, Failure::because(started.error, 4, "Failed to start daemon process."), reporter);
  }
  servingWrite.reset();  // else the launcher's own copy would keep the end of file away
  // The child has reported why it ended (on the same standard error): nothing to add but its code.
  if (const int code = awaitServing(servingRead, started.value); code != 0) {
    // One that died before it read the hand-off file leaves the keys in it.
    if (::access(handoff.value.c_str(), F_OK) == 0) removeHandoff(handoff.value, reporter);
    exitWithNewline(code);
  }
}

}  // namespace qm
