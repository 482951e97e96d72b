// The daemon child (--daemon).
#pragma once

#include <string>

#include "common/report.h"
#include "config/model.h"
#include "tunnel/process/runner.h"

namespace qm {

// The environment entry through which the launcher gives its daemon child the write end of a
// pipe: the child writes one byte there once it serves, and the launcher learns of a child that
// ended before (end of file). Not an option: nobody else has a use for it.
inline constexpr char kReadyFdVariable[] = "QUILLMOOR_READY_FD";

// Removes the hand-off file at configPath (only inside the temporary directory) and runs the
// tunnels of config; does not return. An empty configPath is refused with exit code 1.
[[noreturn]] void runDaemonChild(const Config& config, const std::string& configPath, const DaemonSettings& settings);

// Removes the hand-off file, which holds keys and pass phrases, reporting a failure as a warning.
void removeHandoff(const std::string& path, const Reporter& reporter);

}  // namespace qm
