// The launcher: loads the certificate material and hands the configuration to the daemon child.
#include "cli/launcher.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/procattr.h"
#include "common/hostutil.h"
#include "common/report.h"
#include "config/codec.h"
#include "config/loader.h"
#include "config/model.h"
#include "tunnel/runner.h"

namespace qm {
namespace {

// The name of the real user running the launcher.
Result<std::string> currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) {
    if (rc != 0) return {{}, Error::fromErrno(rc, "user: lookup userid " + std::to_string(::getuid()))};
    return {{}, Error::fromText("user: unknown userid " + std::to_string(::getuid()))};
  }
  return {entry.pw_name, {}};
}

// The hand-off file holds keys and pass phrases: it goes whenever a later step fails.
void removeHandoff(const std::string& path) {
  CheckError(DeleteTempFiles(path), false, -1, optMono, "Failed to delete temporary configuration file %s.", path);
}

std::vector<std::string> childArguments(const std::string& exe, const std::string& handoff) {
  std::vector<std::string> argv{exe, "--daemon", "--config", handoff};
  if (optMono) argv.push_back("--mono");
  if (optShowPid) argv.push_back("--show-pid");
  return argv;
}

}  // namespace

void runLauncher() {
  loadFiles();
  if (configuration.User.empty()) {
    auto user = currentUserName();
    CheckError(user.error, true, 4, optMono, "Failed to get current user.");
    configuration.User = user.value;
  }
  const auto ids = GetUserIds(configuration.User, configuration.Group);
  CheckError(ids.error, true, 4, optMono, "Failed to get user %s information.", configuration.User);
  // Writing the loaded records cannot fail ("Failed to convert configuration." has no cause
  // left): invalid UTF-8 is replaced rather than refused.
  const std::string handoffText = encodeHandoff(configuration);
  if (optForeground) runDaemon();

  const auto handoff = CreateTempByData(handoffText, 0600, ids.value.uid, ids.value.gid, "quillmoor-");
  if (handoff.error) {
    if (!handoff.value.empty()) removeHandoff(handoff.value);
    CheckError(handoff.error, true, 4, optMono, "Failed to create temporary file.");
  }
  const auto exe = ResolveExecutable(ArgZero());
  if (exe.error) {
    removeHandoff(handoff.value);
    CheckError(exe.error, true, 4, optMono, "Failed to fetch quillmoor exectable path.");
  }
  const auto started =
      startProcess(exe.value, childArguments(exe.value, handoff.value), buildProcAttr(ids.value.uid, ids.value.gid));
  if (started.error) {
    removeHandoff(handoff.value);
    CheckError(started.error, true, 4, optMono, "Failed to start daemon process.");
  }
}

}  // namespace qm
