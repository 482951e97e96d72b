// Whole-file reading with errors that name the file.
#pragma once

#include <string>

#include "common/error.h"

namespace qm {

// The whole content of the file; the error reads "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);

// The status query first ("stat <path>: <reason>", a missing file keeps its kind), then
// "<path> isn't a file" for a directory, then the whole content.
Result<std::string> readFileChecked(const std::string& path);

}  // namespace qm
