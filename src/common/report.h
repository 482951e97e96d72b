// The one status reporter: labelled SUCCESS/WARNING/ABORTED lines on standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace qm {

// Writes the status line for (exitFlag, code) and, with exitFlag set, ends the process with code
// after writing "\n" on standard output. errorLine is appended to the message as literal text.
void outputStatus(bool exitFlag, int code, bool mono, std::string_view format,
                  std::span<const FormatArg> args, std::string_view errorLine);

// The error line that CheckError appends: "\n         Error: <text>." in either form.
std::string errorLine(const Error& err, bool mono);

// Ends the process at once: anything buffered on standard output, then "\n", then exit(code).
[[noreturn]] void exitWithNewline(int code);

// Writes all of text to a file descriptor with one write call where the system allows.
void writeAll(int fd, std::string_view text);

template <class... A>
void OutputError(bool exitFlag, int code, bool mono, std::string_view format, const A&... args) {
  const std::vector<FormatArg> list{FormatArg(args)...};
  outputStatus(exitFlag, code, mono, format, list, {});
}

// Reports err with the message and returns true; returns false (printing nothing) without error.
template <class... A>
bool CheckError(const Error& err, bool exitFlag, int code, bool mono, std::string_view format, const A&... args) {
  if (!err) return false;
  const std::vector<FormatArg> list{FormatArg(args)...};
  outputStatus(exitFlag, code, mono, format, list, errorLine(err, mono));
  return true;
}

}  // namespace qm
