// Reading one configuration file into a fresh runtime record.
#pragma once

#include <string>

#include "common/error.h"
#include "config/codec.h"
#include "config/model.h"

namespace qm {

// The status query, the whole read, the extended-JSON preprocessing and the decoding, in this
// order; the first error met is returned. Include lines resolve against path's directory. The
// keys that name no member are listed in unknownKeys when it is given.
Result<Config> readConfigFile(const std::string& path, UnknownKeys* unknownKeys = nullptr);

}  // namespace qm
