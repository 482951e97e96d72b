// Finding and reading the configuration file.
#pragma once

#include <cstddef>
#include <string>

#include "common/report.h"
#include "config/codec.h"
#include "config/model.h"

namespace qm {

struct FoundConfig {
  Config config;
  // The file as named: the option's text, or the candidate of the search. Set as soon as the
  // file was reached, so that it is known also when reading it failed.
  std::string path;
  UnknownKeys unknownKeys;  // of the file read, in document order
};

// Reads the file named by explicitPath, or else the first candidate of the search order that
// exists (~/quillmoor.json, the executable's directory, /etc/quillmoor/config.json). A
// directory of the search that cannot be found is reported as a warning and skipped; what
// stops the search comes back as the failure, with its exit code. The file found is read up to
// maxSize bytes.
Outcome<FoundConfig> discoverConfig(const std::string& explicitPath, const Reporter& reporter, size_t maxSize);

}  // namespace qm
