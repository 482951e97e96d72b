// The launcher: loads the certificate material and hands the configuration to the daemon child.
#pragma once

#include <string>

#include "config/model.h"

namespace qm {

struct LaunchSettings {
  std::string configPath;  // as found, for the names inside it that are relative
  bool foreground = false;
  bool mono = false;
  bool showPid = false;
};

// Returns once the daemon child runs; with foreground set runs the tunnels and does not
// return. Every failure is reported and ends the process with its exit code.
void runLauncher(Config config, const LaunchSettings& settings);

}  // namespace qm
