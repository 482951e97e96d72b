// Certificate loading: makes the configuration self-contained before the tunnels or the daemon.
#pragma once

#include <string>

#include "common/report.h"
#include "config/model.h"

namespace qm {

// For every tunnel of config: normalises the policy values, reads the certificate, key and CA
// files named for the listen side (and for a TLS connect side) into it, relative names against
// configPath's directory, proves every pair decodes, asking for pass phrases on the terminal,
// and tests every CA file. Problems are reported as warnings; the first tunnel with any
// problem makes the failure (exit code 2), and the tunnels after it are not looked at.
Outcome<Config> loadConfig(Config config, const std::string& configPath, const Reporter& reporter);

}  // namespace qm
