// The executable's own path and directory, found like a shell finds a command.
#pragma once

#include <string>

#include "common/error.h"

namespace qm {

// Resolves a command name like a shell: a name with "/" must name an executable file, any
// other name is searched in PATH; the result is made absolute against the current directory.
Result<std::string> ResolveExecutable(const std::string& name);

// The directory of the running executable.
Result<std::string> ExecDir();

}  // namespace qm
