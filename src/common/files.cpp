// Whole-file reading.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/format.h"

namespace qm {

Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {{}, Error::fromErrno(errno, "open " + path)};
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(st.st_size);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error::fromErrno(errno, "read " + path)};
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return {std::move(data), {}};
}

Result<std::string> readFileChecked(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, Error::fromErrno(errno, "stat " + path)};
  if (S_ISDIR(st.st_mode)) return {{}, Error::fromText(Sprintf("%s isn't a file", path))};
  return readWholeFile(path);
}

}  // namespace qm
