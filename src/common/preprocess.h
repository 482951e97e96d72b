// Extended JSON: whole-line comments, include lines and continued lines become plain JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// The plain JSON text, or an empty text and the first error met. fileName is the path by which
// the text was read: includes resolve against its directory and messages name it.
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName);

// Checks the first character of line against the last of the text produced so far.
Error checkJsonError(std::string_view previous, std::string_view line, const std::string& fileName, int lineNumber);

}  // namespace qm
