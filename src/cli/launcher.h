// The launcher: loads the certificate material and hands the configuration to the daemon child.
#pragma once

#include <string>

#include "common/report.h"
#include "config/codec.h"
#include "config/model.h"
#include "tunnel/process/runner.h"

namespace qm {

struct LaunchSettings {
  std::string configPath;  // as found, for the names inside it that are relative
  bool foreground = false;
  bool mono = false;
  bool showPid = false;
};

// Returns once the daemon child serves (its tunnels listen, its workers are started); a child
// that ends before ends the launcher with the child's exit code (128 + the signal, for a
// signal), after what the child reported itself. With foreground set runs the tunnels and does
// not return. Every failure is reported and ends the process with its exit code.
void runLauncher(Config config, const UnknownKeys& unknownKeys, const LaunchSettings& settings);

}  // namespace qm
