// The user's home directory: HOME, else the password entry through getent, else the shell.
#include "common/homedir.h"
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "common/execdir.h"
#include "common/runcmd.h"
#include "common/strings.h"

namespace qm {
namespace {

constexpr std::string_view kOutputSpace = "\n\r\t ";

// The home field of the password entry; no value (and no error) sends the caller on to the shell.
Result<std::optional<std::string>> passwdHome() {
  auto getent = ResolveExecutable("getent");
  if (getent.error) return {};
  auto out = runAndCapture(getent.value, {"passwd", std::to_string(::getuid())});
  if (out.error) return {{}, out.error};
  const std::string_view entry = trimChars(out.value, kOutputSpace);
  if (entry.empty()) return {};
  const auto fields = split(entry, ":", 7);
  if (fields.size() > 5) return {std::string(fields[5]), {}};
  return {};
}

Result<std::string> shellHome() {
  auto sh = ResolveExecutable("sh");
  if (sh.error) return {{}, sh.error};
  auto out = runAndCapture(sh.value, {"-c", "cd && pwd"});
  if (out.error) return {{}, out.error};
  const std::string_view home = trimChars(out.value, kOutputSpace);
  if (home.empty()) return {{}, Error::fromText("Blank output when reading home directory.")};
  return {std::string(home), {}};
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return {home, {}};
  auto entry = passwdHome();
  if (entry.error) return {{}, entry.error};
  if (entry.value) return {std::move(*entry.value), {}};
  return shellHome();
}

}  // namespace qm
