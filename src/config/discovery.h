// Finding and reading the configuration file.
#pragma once

namespace qm {

// Fills configuration and configFile from --config or the search order; ends the process on failure.
void readConfig();

}  // namespace qm
