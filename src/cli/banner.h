// The version banner.
#pragma once

namespace qm {

// Writes "\nQuillmoor (version 1.1, build N)\n" on standard output, coloured unless --mono.
void showVersion(bool mono);

}  // namespace qm
