// Redirection of the standard streams into and out of files.
#include "support/redirect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>

#include "support/scratch.h"

namespace qm::test {

// Points the standard descriptors at files or at a descriptor the caller supplies, and puts them
// back on destruction. Both constructors settle the folder first and then share one routine, which
// opens the files and hands them to the descriptor swap. The swap keeps a duplicate of the old
// stream, and the destructor copies the valid duplicates back. Since stdio buffers above the
// descriptors, output is flushed before a switch, before a read-back and before the restore, so
// text lands where it was printed.
Redirect::Redirect(const Streams& streams) : own_(std::make_unique<ScratchDir>("qm-redirect")), dir_(own_->path()) {
  start(streams);
}

Redirect::Redirect(const Streams& streams, const std::string& dir) : dir_(dir) { start(streams); }

void Redirect::start(const Streams& streams) {
  if (streams.in) {
    const std::string path = dir_ + "/" + kInFile;
    std::ofstream(path, std::ios::binary) << *streams.in;
    // This descriptor closes at the end of the block; the duplicate that dup2 puts on standard
    // input keeps the file open.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    replace(STDIN_FILENO, in.get());
  } else if (streams.inFd >= 0) {
    replace(STDIN_FILENO, streams.inFd);
  }
  // Written before the switch, buffered output belongs where it was going.
  for (const auto& [wanted, file, name] : {std::tuple{streams.out, STDOUT_FILENO, kOutFile},
                                           std::tuple{streams.err, STDERR_FILENO, kErrFile}}) {
    if (!wanted) continue;
    std::fflush(file == STDOUT_FILENO ? stdout : stderr);
    const std::string path = dir_ + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    replace(file, fd.get());
  }
}

void Redirect::replace(int target, int fd) {
  if (fd < 0) {
    ADD_FAILURE() << "no file to redirect descriptor " << target << " to: " << std::strerror(errno);
    return;
  }
  // The saved copies are close-on-exec, so that spawned commands do not hold the real streams.
  saved_[target].reset(::fcntl(target, F_DUPFD_CLOEXEC, 3));
  if (!saved_[target].valid() || ::dup2(fd, target) < 0) {
    ADD_FAILURE() << "cannot redirect descriptor " << target << ": " << std::strerror(errno);
    // An empty entry makes the destructor skip this target.
    saved_[target].reset();
  }
}

Redirect::~Redirect() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int target = 0; target < 3; ++target) {
    if (saved_[target].valid()) ::dup2(saved_[target].get(), target);
  }
}

std::string Redirect::out() const {
  std::fflush(stdout);
  return readFile(dir_ + "/" + kOutFile);
}

std::string Redirect::err() const {
  std::fflush(stderr);
  return readFile(dir_ + "/" + kErrFile);
}

}  // namespace qm::test
