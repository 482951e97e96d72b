// Running a command with its standard output captured.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace qm {

// Runs the program at path with args (argument zero is path) and the process's environment;
// standard input and standard error are the null device. The output comes back when the
// command ends with status 0; otherwise the error says how it ended.
Result<std::string> runAndCapture(const std::string& path, const std::vector<std::string>& args);

}  // namespace qm
