// Certificate loading: makes the configuration self-contained before the tunnels or the daemon.
#pragma once

#include <map>
#include <string>

#include "common/report.h"
#include "config/model.h"

namespace qm {

// For every tunnel of config: normalises the policy values, reads the certificate, key and CA
// files named for the listen side (and for a TLS connect side) into it, relative names against
// configPath's directory, proves every pair decodes, asking for pass phrases on the terminal,
// and tests every CA file. Problems are reported as warnings; the first tunnel with any
// problem makes the failure (exit code 2), and the tunnels after it are not looked at.
//
// With `remembered` (a reload) nothing is asked: an encrypted key is tried with the pass phrase
// the file gives, then with the one it was loaded with before.
Outcome<Config> loadConfig(Config config, const std::string& configPath, const Reporter& reporter,
                           const std::map<std::string, std::string>* remembered = nullptr);

// The pass phrases of a loaded configuration by key file, absolute names: what a running daemon
// may try again when a reload reads the same key files.
using KeyPassphrases = std::map<std::string, std::string>;
KeyPassphrases rememberPassphrases(const Config& loaded);

}  // namespace qm
