// Whole-file reading with errors that name the file.
#pragma once

#include <string>

#include "common/error.h"

namespace qm {

// The whole content of the file; the error reads "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace qm
