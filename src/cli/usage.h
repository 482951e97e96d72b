// The usage screen.
#pragma once

namespace qm {

// Writes the four numbered command forms on standard output, always in colour.
void showUsage();

}  // namespace qm
