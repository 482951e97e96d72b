// What the launcher and its daemon child share besides the configuration: the environment
// entries of the hand-off, and the removal of the hand-off file.
#pragma once

#include <string>

#include "common/report.h"

namespace qm {

// The environment entry through which the launcher gives its daemon child the write end of a
// pipe: the child writes one byte there once it serves, and the launcher learns of a child that
// ended before (end of file). Not an option: nobody else has a use for it.
inline constexpr char kReadyFdVariable[] = "QUILLMOOR_READY_FD";

// The environment entry that names the configuration file a launcher started from (absolute)
// to its daemon child, which reads it again on a reload.
inline constexpr char kReloadPathVariable[] = "QUILLMOOR_CONFIG_FILE";

// Removes the hand-off file, which holds keys and pass phrases, reporting a failure as a warning.
void removeHandoff(const std::string& path, const Reporter& reporter);

}  // namespace qm
