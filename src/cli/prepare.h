// What a start and a reload do with a configuration before anything runs: the warnings, the
// checks, the loaded certificate material and the account looked up.
#pragma once

#include <cstdint>
#include <string>

#include "common/report.h"
#include "config/codec.h"
#include "config/model.h"
#include "tunnel/process/runner.h"

namespace qm {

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

}  // namespace qm
