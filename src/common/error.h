// Error values carried by every operation: a code for the kind of failure and a readable text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm {

class Error {
 public:
  Error() = default;

  // An error with a text of our own ("x509: decryption password incorrect").
  static Error fromText(std::string text, std::error_code code = std::make_error_code(std::errc::invalid_argument)) {
    return Error(code, std::move(text));
  }
  // A system error, with what was being done: "open /etc/x: No such file or directory".
  static Error fromErrno(int err, std::string_view what) { return fromCode(std::error_code(err, std::generic_category()), what); }
  static Error fromCode(std::error_code code, std::string_view what) {
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += code.message();
    return Error(code, std::move(text));
  }

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }
  // True for a missing file, also when the error was met inside an include.
  bool notFound() const { return failed_ && code_ == std::errc::no_such_file_or_directory; }

 private:
  Error(std::error_code code, std::string text) : failed_(true), code_(code), text_(std::move(text)) {}

  bool failed_ = false;
  std::error_code code_;
  std::string text_;
};

// A value together with the error of the operation that produced it; both may be set
// (CreateTempByData returns the path of a file it could not finish).
template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace qm
