// The private temporary file of the daemon hand-off: exclusive creation, and removal that
// touches nothing outside the temporary directory.
#include "common/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "common/fd.h"
#include "common/paths.h"
#include "common/strings.h"

namespace qm {
namespace {

// Enough tries that only a directory filled on purpose exhausts them.
constexpr int kCreateAttempts = 10000;

std::string randomPart() {
  std::random_device device;
  const uint64_t value = (static_cast<uint64_t>(device()) << 32) | device();
  return std::to_string(value);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "write " + path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::string> CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                                     const std::string& prefix) {
  const std::string dir = TempDir();
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  std::string path;
  UniqueFd fd;
  for (int attempt = 1; !fd.valid(); ++attempt) {
    path = base + prefix + randomPart();
    // Private from the first moment, and never a file (or link) that was there before.
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno != EEXIST || attempt == kCreateAttempts)) {
      return {{}, Error::fromErrno(errno, "open " + path)};
    }
  }
  // Mode and owner go through the descriptor, so they land on the file that was written.
  Error err = writeAll(fd.get(), data, path);
  if (!err && ::fchmod(fd.get(), mode) != 0) err = Error::fromErrno(errno, "chmod " + path);
  if (!err && ::fchown(fd.get(), uid, gid) != 0) err = Error::fromErrno(errno, "chown " + path);
  if (fd.reset() != 0 && !err) err = Error::fromErrno(errno, "close " + path);
  return {path, err};
}

// The path is cleaned before the test, so "<tmp>/../elsewhere" does not count as inside; the
// temporary directory is cleaned the same way so that the file it named still matches.
Error DeleteTempFiles(const std::string& path) {
  const std::string inside = std::string(trimRightChars(cleanPath(TempDir()), "/")) + "/";
  const std::string cleaned = cleanPath(path);
  if (!cleaned.starts_with(inside)) return {};
  if (::unlink(cleaned.c_str()) != 0) return Error::fromErrno(errno, "remove " + path);
  return {};
}

}  // namespace qm
