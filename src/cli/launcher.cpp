// The launcher: loads the certificate material and hands the configuration to the daemon child.
#include "cli/launcher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/handoff.h"
#include "cli/prepare.h"
#include "cli/procattr.h"
#include "common/argzero.h"
#include "common/execdir.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/report.h"
#include "common/tempfile.h"
#include "config/codec.h"
#include "tunnel/process/runner.h"

namespace qm {
namespace {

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

}  // namespace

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
