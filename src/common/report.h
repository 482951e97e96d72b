// The one status reporter: labelled SUCCESS/WARNING/ABORTED lines on standard error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace qm {

// Writes the status line for (exitFlag, code): ABORTED with exitFlag, else SUCCESS for code 0
// and WARNING for any other. errorLine is appended to the message as literal text.
void outputStatus(bool exitFlag, int code, bool mono, std::string_view format,
                  std::span<const FormatArg> args, std::string_view errorLine);

// The error line that CheckError appends: "\n         Error: <text>." in either form.
std::string errorLine(const Error& err, bool mono);

// Ends the process at once: anything buffered on standard output, then "\n", then exit(code).
// Only a mode's entry and the runner of a running daemon call it (through Reporter::fatal).
[[noreturn]] void exitWithNewline(int code);

// Writes all of text to a file descriptor with one write call where the system allows.
void writeAll(int fd, std::string_view text);

// The status line, and with exitFlag set the end of the process with code after "\n" on
// standard output.
template <class... A>
void OutputError(bool exitFlag, int code, bool mono, std::string_view format, const A&... args) {
  const std::vector<FormatArg> list{FormatArg(args)...};
  outputStatus(exitFlag, code, mono, format, list, {});
  if (exitFlag) exitWithNewline(code);
}

// Reports err with the message and returns true; returns false (printing nothing) without error.
template <class... A>
bool CheckError(const Error& err, bool exitFlag, int code, bool mono, std::string_view format, const A&... args) {
  if (!err) return false;
  const std::vector<FormatArg> list{FormatArg(args)...};
  outputStatus(exitFlag, code, mono, format, list, errorLine(err, mono));
  if (exitFlag) exitWithNewline(code);
  return true;
}

// A fatal report that a part hands back instead of ending the process: the message with its
// arguments, the error behind it (if any) and the exit code. The caller reports it once.
struct Failure {
  int exitCode = 0;
  std::string format;
  std::vector<FormatArg> args;
  Error cause;

  template <class... A>
  static Failure of(int exitCode, std::string_view format, const A&... args) {
    return Failure{exitCode, std::string(format), {FormatArg(args)...}, {}};
  }
  template <class... A>
  static Failure because(const Error& cause, int exitCode, std::string_view format, const A&... args) {
    return Failure{exitCode, std::string(format), {FormatArg(args)...}, cause};
  }
};

// A value, or the fatal report that kept it from being made.
template <class T>
struct Outcome {
  T value{};
  std::optional<Failure> failure;
};

// The status reporter handed to every part that prints status lines: it holds the one display
// setting they need. Its warnings never end the process; only fatal() does.
class Reporter {
 public:
  explicit Reporter(bool mono = false) : mono_(mono) {}
  bool mono() const { return mono_; }

  template <class... A>
  void success(std::string_view format, const A&... args) const {
    OutputError(false, 0, mono_, format, args...);
  }
  template <class... A>
  void warn(std::string_view format, const A&... args) const {
    OutputError(false, -1, mono_, format, args...);
  }
  // Reports err with the message and returns true; without an error prints nothing.
  template <class... A>
  bool warnIf(const Error& err, std::string_view format, const A&... args) const {
    return CheckError(err, false, -1, mono_, format, args...);
  }
  // Writes the failure's ABORTED line.
  void abortLine(const Failure& failure) const;
  // Writes the failure's line as a WARNING: what a reload that is refused says.
  void warnFailure(const Failure& failure) const;
  // Writes the failure's ABORTED line and ends the process with its exit code.
  [[noreturn]] void fatal(const Failure& failure) const;

 private:
  bool mono_;
};

}  // namespace qm
