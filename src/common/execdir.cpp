// The executable's own directory, found like a shell finds a command.
#include "common/execdir.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/argzero.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace qm {
namespace {

// An existing file, not a directory, that the process may execute.
Error checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno(errno, "stat " + path);
  // Directories usually carry execute permission, so the access test below would let them through.
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, "stat " + path);
  // AT_EACCESS tests with the effective ids, as an exec would; the default uses the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return Error::fromErrno(errno, "access " + path);
  return {};
}

// Keeps the cause's code, so notFound() still answers for the wrapped error.
Error lookupError(const std::string& name, const Error& cause) {
  return Error::fromText(Sprintf("exec: \"%s\": %s", name, cause.text()), cause.code());
}

}  // namespace

Result<std::string> ResolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Error err = checkExecutable(name)) return {{}, lookupError(name, err)};
    return absPath(name);
  }
  const char* path = std::getenv("PATH");
  if (!name.empty() && path != nullptr && *path != '\0') {
    for (std::string_view dir : split(path, ":")) {
      // An empty PATH entry stands for the current directory, as the second one does in
      // "/bin::/usr/bin".
      const std::string candidate = joinPath(dir.empty() ? "." : dir, name);
      // A candidate that fails for whatever reason is passed over and its error dropped.
      if (!checkExecutable(candidate)) return absPath(candidate);
    }
  }
  return {{},
          Error::fromText(Sprintf("exec: \"%s\": executable file not found in $PATH", name),
                          std::make_error_code(std::errc::no_such_file_or_directory))};
}

Result<std::string> ExecDir() {
  // Needs SetArgZero to have run, and PATH and the working directory unchanged since the start, or
  // the name may resolve elsewhere.
  auto exe = ResolveExecutable(ArgZero());
  if (exe.error) return {{}, exe.error};
  return {dirName(exe.value), {}};
}

}  // namespace qm
