// The configuration display (--showcfg).
#pragma once

#include <string>

#include "common/report.h"

namespace qm {

struct DisplaySettings {
  bool mono = false;
  bool showPassphrases = false;  // --passphrase: shown only to the superuser
};

// The display of the configuration file at path as it stands in the file (header line and
// indented JSON, coloured unless mono), pass phrases masked unless shown; or the failure.
Outcome<std::string> renderConfig(const std::string& path, const DisplaySettings& settings);

}  // namespace qm
