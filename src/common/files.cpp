// Whole-file reading, bounded in size.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/format.h"
#include "common/strings.h"

namespace qm {
namespace {

// Reads a whole file into a string that never grows past maxSize bytes. readWholeFile does the
// reading and applies the limit twice, once to the size a regular file reports and again to every
// chunk; readFileChecked puts a status query in front for clearer errors and then hands over to
// it. Failures come back as an Error with an empty value.
std::string sizeText(size_t n) {
  constexpr size_t kMiB = size_t{1} << 20;
  // 16777216 gives "16 MiB", 16777217 gives "16777217 bytes".
  if (n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

Error tooLarge(const std::string& path, size_t maxSize) {
  return Error::fromText("read " + path + ": file is larger than " + sizeText(maxSize));
}

Error nulInName(const char* what, const std::string& path) {
  return Error::fromText(std::string(what) + " " + showNulBytes(path) + ": the name holds a NUL byte");
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, size_t maxSize) {
  if (path.find('\0') != std::string::npos) return {{}, nulInName("open", path)};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {{}, Error::fromErrno(errno, "open " + path)};
  std::string data;
  struct stat st {};
  // Asked of the open descriptor, so the size belongs to the file being read even if the name is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A regular file says its size: one beyond the limit is refused unread.
    if (static_cast<unsigned long long>(st.st_size) > maxSize) return {{}, tooLarge(path, maxSize)};
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error::fromErrno(errno, "read " + path)};
    if (n == 0) break;
    // A device or a pipe (or a file that grew) shows its size only as it is read.
    if (static_cast<size_t>(n) > maxSize - data.size()) return {{}, tooLarge(path, maxSize)};
    // The check above keeps data.size() within maxSize, so its subtraction cannot wrap below zero.
    data.append(buf, static_cast<size_t>(n));
  }
  return {std::move(data), {}};
}

Result<std::string> readFileChecked(const std::string& path, size_t maxSize) {
  // Tested here too, because stat would see the name cut short before readWholeFile could refuse
  // it.
  if (path.find('\0') != std::string::npos) return {{}, nulInName("stat", path)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, Error::fromErrno(errno, "stat " + path)};
  if (S_ISDIR(st.st_mode)) return {{}, Error::fromText(Sprintf("%s isn't a file", path))};
  return readWholeFile(path, maxSize);
}

}  // namespace qm
