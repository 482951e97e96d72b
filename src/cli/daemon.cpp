// The daemon child (--daemon): drops the hand-off file and runs the tunnels.
#include "cli/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/handoff.h"
#include "cli/prepare.h"
#include "common/fd.h"
#include "common/paths.h"
#include "common/report.h"
#include "config/validate.h"

namespace qm {
namespace {

// The launcher's pipe, when it passed one: only a pipe above the standard three is taken, so
// that a stray variable cannot make the daemon write to its output or close it. The variable
// goes, and the descriptor is closed at any exec.
UniqueFd takeReadyPipe() {
  const char* value = std::getenv(kReadyFdVariable);
  if (value == nullptr) return {};
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  const bool number = errno == 0 && end != value && *end == '\0' && fd > 2 && fd < 1 << 20;
  ::unsetenv(kReadyFdVariable);
  struct stat st {};
  if (!number || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(static_cast<int>(fd));
}

// The file a reload reads: the one the launcher started from, else the one named here (a
// configuration given by hand rather than a hand-off file).
std::string reloadPath(const std::string& configPath) {
  const char* named = std::getenv(kReloadPathVariable);
  std::string path = named != nullptr && *named == '/' ? named : configPath;
  ::unsetenv(kReloadPathVariable);
  if (path.front() == '/') return path;
  auto absolute = absPath(path);
  return absolute.error ? path : absolute.value;
}

}  // namespace

void runDaemonChild(const Config& config, const std::string& configPath, const DaemonSettings& settings) {
  const Reporter reporter(settings.mono);
  UniqueFd ready = takeReadyPipe();
  if (configPath.empty()) reporter.fatal(Failure::of(1, "The %s option is required.", "--config"));
  // Removes the file only inside the temporary directory: a configuration named by hand stays.
  removeHandoff(configPath, reporter);
  // A hand-off file passed the launcher's checks; one written by hand must pass them too.
  if (auto failure = validateConfig(config)) reporter.fatal(*failure);
  DaemonSettings running = settings;
  running.configFile = reloadPath(configPath);
  running.reread = reloadReader(running.configFile, config);
  runDaemon(config, running, std::move(ready));
}

}  // namespace qm
