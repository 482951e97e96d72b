// Standard input, output and error of the test process replaced for the life of a value.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/fd.h"

namespace qm::test {

class ScratchDir;

// Replaces the standard streams asked for until the value ends. Output goes to files, not
// pipes: nothing blocks however much is written, and a child forked meanwhile (a death test's,
// a worker, a spawned command) writes into the same place.
class Redirect {
 public:
  // The initializers are spelled out: GCC 12 warns about any member that a designated
  // initializer leaves out and that has none.
  struct Streams {
    std::optional<std::string> in = std::nullopt;  // standard input reads this text, then end of file
    int inFd = -1;                                 // or standard input is this descriptor, still the caller's
    bool out = false;                              // standard output into a file
    bool err = false;                              // standard error into a file
  };
  // The names of the files inside the folder.
  static constexpr const char* kInFile = "stdin";
  static constexpr const char* kOutFile = "stdout";
  static constexpr const char* kErrFile = "stderr";

  // The files live in a folder of the value's own.
  explicit Redirect(const Streams& streams);
  // The files live in dir. A death test's child ends without destroying the values on its
  // stack, so it redirects into a folder of the test's, where the parent reads them.
  Redirect(const Streams& streams, const std::string& dir);
  ~Redirect();
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

  // What was written on standard output or error so far.
  std::string out() const;
  std::string err() const;

 private:
  void start(const Streams& streams);
  void replace(int target, int fd);

  std::unique_ptr<ScratchDir> own_;
  std::string dir_;
  UniqueFd saved_[3];
};

// What a call writes on standard error.
template <class F>
std::string captureStderr(F&& f) {
  Redirect r({.err = true});
  f();
  return r.err();
}

}  // namespace qm::test
