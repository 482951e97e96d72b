// The daemon child (--daemon).
#pragma once

#include <string>

#include "common/report.h"
#include "config/model.h"
#include "tunnel/process/runner.h"

namespace qm {

// Removes the hand-off file at configPath (only inside the temporary directory) and runs the
// tunnels of config; does not return. An empty configPath is refused with exit code 1.
[[noreturn]] void runDaemonChild(const Config& config, const std::string& configPath, const DaemonSettings& settings);

}  // namespace qm
