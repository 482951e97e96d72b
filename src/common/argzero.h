// Argument zero of the command line, for the executable's own path.
#pragma once

#include <string>

namespace qm {

// Argument zero of the command line, recorded by main before anything else runs.
void SetArgZero(std::string argZero);
const std::string& ArgZero();

}  // namespace qm
