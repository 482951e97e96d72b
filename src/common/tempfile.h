// The private temporary file of the hand-off, and its removal.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// TMPDIR when non-empty, otherwise "/tmp".
std::string TempDir();

// Creates "<TempDir>/<prefix><random>" exclusively with mode 0600, writes data, then sets mode
// and owner. From the write on, the path comes back together with any error.
Result<std::string> CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                                     const std::string& prefix);

// Removes path only when it lies inside the temporary directory.
Error DeleteTempFiles(const std::string& path);

}  // namespace qm
