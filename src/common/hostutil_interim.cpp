// Interim host utilities for the engine's tests until the host utilities land.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/hostutil.h"
#include "common/paths.h"

namespace qm {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Error DeleteTempFiles(const std::string& path) {
  auto abs = absPath(path);
  if (abs.error) return abs.error;
  if (dirName(abs.value) != cleanPath(TempDir())) return {};
  if (::unlink(abs.value.c_str()) != 0) return Error::fromErrno(errno, "remove " + abs.value);
  return {};
}

}  // namespace qm
