// The daemon child (--daemon): drops the hand-off file and runs the tunnels.
#include "cli/daemon.h"

#include "common/report.h"
#include "common/tempfile.h"
#include "config/validate.h"

namespace qm {

void removeHandoff(const std::string& path, const Reporter& reporter) {
  reporter.warnIf(DeleteTempFiles(path), "Failed to delete temporary configuration file %s.", path);
}

void runDaemonChild(const Config& config, const std::string& configPath, const DaemonSettings& settings) {
  const Reporter reporter(settings.mono);
  if (configPath.empty()) reporter.fatal(Failure::of(1, "The %s option is required.", "--config"));
  // Removes the file only inside the temporary directory: a configuration named by hand stays.
  removeHandoff(configPath, reporter);
  // A hand-off file passed the launcher's checks; one written by hand must pass them too.
  if (auto failure = validateConfig(config)) reporter.fatal(*failure);
  runDaemon(config, settings);
}

}  // namespace qm
