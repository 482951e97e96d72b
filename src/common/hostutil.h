// Host services: executable and home directories, user and group ids, the private temporary file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// Argument zero of the command line, recorded by main before anything else runs.
void SetArgZero(std::string argZero);
const std::string& ArgZero();

// Resolves a command name like a shell: a name with "/" must name an executable file, any
// other name is searched in PATH; the result is made absolute against the current directory.
Result<std::string> ResolveExecutable(const std::string& name);

Result<std::string> ExecDir();
Result<std::string> HomeDir();

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// TMPDIR when non-empty, otherwise "/tmp".
std::string TempDir();

// Creates "<TempDir>/<prefix><random>" exclusively with mode 0600, writes data, then sets mode
// and owner. From the write on, the path comes back together with any error.
Result<std::string> CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                                     const std::string& prefix);

// Removes path only when it lies inside the temporary directory.
Error DeleteTempFiles(const std::string& path);

}  // namespace qm
