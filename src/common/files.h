// Whole-file reading with errors that name the file, bounded in size.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace qm {

// The most a configuration, include, certificate, key or CA file may hold: far beyond any real
// one, and small enough that /dev/zero or a wrong name cannot exhaust the memory.
inline constexpr size_t kMaxFileSize = size_t{16} << 20;

// The whole content of the file; the error reads "open <path>: <reason>", "read <path>:
// <reason>" or "read <path>: file is larger than 16 MiB" (the limit as given). A name holding
// a NUL byte, which the system would cut short, is refused: "open <path>: the name holds a NUL
// byte", the byte shown as \u0000.
Result<std::string> readWholeFile(const std::string& path, size_t maxSize = kMaxFileSize);

// The status query first ("stat <path>: <reason>", a missing file keeps its kind), then
// "<path> isn't a file" for a directory, then the whole content.
Result<std::string> readFileChecked(const std::string& path, size_t maxSize = kMaxFileSize);

}  // namespace qm
