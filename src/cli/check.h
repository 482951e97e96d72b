// The configuration check (--check).
#pragma once

#include <string>

#include "config/codec.h"
#include "config/model.h"

namespace qm {

// Loads and builds everything a start would, binds and dials nothing, and ends the process:
// "Configuration is valid." and exit code 0, or the start's own fatal message and exit code.
[[noreturn]] void runCheck(Config config, const std::string& configPath, const UnknownKeys& unknownKeys, bool mono);

}  // namespace qm
