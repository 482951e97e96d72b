// Status line formats, placeholder recolouring and the fatal exit path.
#include "common/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/leakcheck.h"
#include "common/strings.h"

namespace qm {
namespace {

struct Kind {
  const char* label;
  const char* labelColor;
  const char* messageColor;
};

// Code 0 is tested first and gives SUCCESS even with exitFlag set; (true, 1) gives ABORTED and
// (false, -1) gives WARNING.
Kind kindOf(bool exitFlag, int code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (exitFlag) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

// Gives every "%s", "%d" and "%v" its own colour, the message colour restored after each value.
std::string recolour(std::string_view format, const std::string& messageColor) {
  std::string out(format);
  const std::string back = "\033[" + messageColor + "m";
  out = replaceAll(out, "%s", "\033[38;5;32m%s" + back);
  out = replaceAll(out, "%d", "\033[38;5;36m%d" + back);
  out = replaceAll(out, "%v", "\033[38;5;2m%v" + back);
  return out;
}

}  // namespace

// Loops because write may take only part of the text. An interrupted call is retried; a result of
// 0 ends the loop, which could otherwise spin forever.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write of a status line is ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The newline bypasses the stream buffers, so both are flushed first to keep it last. _Exit
// flushes nothing and runs no std::atexit handlers.
void exitWithNewline(int code) {
  std::cout.flush();
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, "\n");
  // _Exit skips LeakSanitizer's own check.
  checkLeaksNow();
  std::_Exit(code);
}

// The result has no final newline or colour reset; outputStatus adds them.
std::string errorLine(const Error& err, bool mono) {
  if (mono) return "\n         Error: " + err.text() + ".";
  return "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err.text() + "\033[38;5;196m.";
}

void outputStatus(bool exitFlag, int code, bool mono, std::string_view format,
                  std::span<const FormatArg> args, std::string_view errorText) {
  const Kind kind = kindOf(exitFlag, code);
  std::string line;
  if (mono) {
    line = kind.label + Format(format, args) + std::string(errorText) + "\n";
  } else {
    // Colours go into the format before the arguments are filled in, so a "%s" inside an
    // argument's value is left alone.
    std::string message = Format(recolour(format, kind.messageColor), args) + std::string(errorText);
    line = std::string("\033[") + kind.labelColor + ";1m" + kind.label + "\033[0;" + kind.messageColor + "m" +
           message + "\033[0m\n";
  }
  // The line is complete before it is written, so label, message and error go out together.
  writeAll(STDERR_FILENO, line);
}

// The true here only selects the label; outputStatus itself never ends the process.
void Reporter::abortLine(const Failure& failure) const {
  const std::string cause = failure.cause ? errorLine(failure.cause, mono_) : std::string();
  outputStatus(true, failure.exitCode, mono_, failure.format, failure.args, cause);
}

void Reporter::warnFailure(const Failure& failure) const {
  const std::string cause = failure.cause ? errorLine(failure.cause, mono_) : std::string();
  outputStatus(false, -1, mono_, failure.format, failure.args, cause);
}

void Reporter::fatal(const Failure& failure) const {
  abortLine(failure);
  exitWithNewline(failure.exitCode);
}

}  // namespace qm
