// The tunnel runner: starts every tunnel of the configuration and waits for a stop signal.
#pragma once

#include <functional>
#include <string>
#include <optional>

#include "common/fd.h"
#include "common/report.h"
#include "config/model.h"

namespace qm {

// What a reload reads: the configuration as a start would load it, or the failure that would end
// a start (its warnings reported already). Nothing is asked on the terminal.
using ConfigReader = std::function<Outcome<Config>(const Reporter& reporter)>;

struct DaemonSettings {
  bool mono = false;
  bool showPid = false;  // --show-pid: the process id first, on standard output
  ConfigReader reread;   // none: a reload is refused
  std::string configFile;  // the file the daemon was started from, for its process title
};

// Builds what a start builds for every tunnel (plans and TLS contexts) but binds nothing: the
// warnings a start gives, then the failure a start would end with, if any.
std::optional<Failure> checkTunnels(const Config& config, const Reporter& reporter);

// Runs the tunnels of config until interrupt, terminate or quit, or a graceful stop, and ends
// the process. A hangup reloads: the configuration from settings.reread takes the running
// one's place only when every tunnel of it can start; listening sockets of unchanged addresses
// are kept, and the workers of the old configuration drain. The process ends with 0 after a
// stop signal, else with the code of what ended it (reported before). Once it serves (every
// tunnel that could listen listens, the workers are started), one byte goes to `serving`, which is closed then; the workers never hold it.
[[noreturn]] void runDaemon(const Config& config, const DaemonSettings& settings, UniqueFd serving = {});

}  // namespace qm
