// The pass phrase prompt: one line from standard input with the terminal's echo switched off.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// Writes prompt to writerFd, reads one line from standard input (echo off, from before the
// prompt until the line is read, when it is a terminal) and returns it trimmed, also together
// with an error. The last thing written to writerFd is always a line feed.
Result<std::string> GetPassword(std::string_view prompt, int writerFd);

}  // namespace qm
