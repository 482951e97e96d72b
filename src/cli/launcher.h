// The launcher: loads the certificate material and hands the configuration to the daemon child.
#pragma once

#include <cstdint>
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

// What a start does before anything runs: the warnings about unread keys and words, the loaded
// certificate material, the user filled in when the file names none, the user and group ids
// looked up. Failures are reported and end the process with their exit code.
struct Prepared {
  Config config;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Prepared prepareStart(Config config, const std::string& configPath, const UnknownKeys& unknownKeys,
                      const Reporter& reporter);

// What a reload of a daemon running `running` reads: the file at configPath (an absolute name,
// read again with its includes) prepared as a start prepares it, the failure instead of the end
// of the process. Encrypted keys get the pass phrase their file gives, else the one the same key
// file was loaded with at the start or the last reload; nothing is asked. A changed user or
// group is reported and left as it runs.
ConfigReader reloadReader(std::string configPath, const Config& running);

// The environment entry that names the configuration file a launcher started from (absolute)
// to its daemon child, which reads it again on a reload.
inline constexpr char kReloadPathVariable[] = "QUILLMOOR_CONFIG_FILE";

// Returns once the daemon child serves (its tunnels listen, its workers are started); a child
// that ends before ends the launcher with the child's exit code (128 + the signal, for a
// signal), after what the child reported itself. With foreground set runs the tunnels and does
// not return. Every failure is reported and ends the process with its exit code.
void runLauncher(Config config, const UnknownKeys& unknownKeys, const LaunchSettings& settings);

}  // namespace qm
