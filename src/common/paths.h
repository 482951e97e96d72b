// Lexical path handling: cleaning, joining, directory part, absolute form.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// Folds repeated "/", "." and ".." elements without touching the file system; "" becomes ".".
std::string cleanPath(std::string_view path);
// a and b joined by "/" and cleaned; empty parts are left out.
std::string joinPath(std::string_view a, std::string_view b);
// The path without its last element, cleaned; "." for a name without "/".
std::string dirName(std::string_view path);
// The path joined to the current directory when relative, and cleaned.
Result<std::string> absPath(std::string_view path);

}  // namespace qm
