// The home directory of the user running the process.
#pragma once

#include <string>

#include "common/error.h"

namespace qm {

Result<std::string> HomeDir();

}  // namespace qm
