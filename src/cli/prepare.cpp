// A start's and a reload's preparation of a configuration.
#include "cli/prepare.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "common/userids.h"
#include "config/discovery.h"
#include "config/loader.h"
#include "config/validate.h"
#include "config/warnings.h"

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

// The user name as a message shows it: one too long to be looked up is cut to its first 64
// bytes, and a NUL byte is shown escaped.
std::string shownUserName(const std::string& name) {
  if (name.size() > kMaxAccountNameSize) return showNulBytes(name.substr(0, 64)) + "...";
  return showNulBytes(name);
}

// A start's preparation, the failure handed back: see prepareStart.
Outcome<Prepared> prepareConfig(Config config, const std::string& configPath, const UnknownKeys& unknownKeys,
                                const Reporter& reporter, const KeyPassphrases* remembered = nullptr) {
  Outcome<Prepared> ready;
  warnUnread(config, unknownKeys, reporter);
  if ((ready.failure = validateConfig(config))) return ready;
  auto loaded = loadConfig(std::move(config), configPath, reporter, remembered);
  if ((ready.failure = loaded.failure)) return ready;
  ready.value.config = std::move(loaded.value);
  Config& prepared = ready.value.config;
  if (prepared.User.empty()) {
    auto user = currentUserName();
    if (user.error) {
      ready.failure = Failure::because(user.error, 4, "Failed to get current user.");
      return ready;
    }
    prepared.User = user.value;
  }
  const auto ids = GetUserIds(prepared.User, prepared.Group);
  if (ids.error) {
    ready.failure = Failure::because(ids.error, 4, "Failed to get user %s information.", shownUserName(prepared.User));
    return ready;
  }
  ready.value.uid = ids.value.uid;
  ready.value.gid = ids.value.gid;
  return ready;
}

// The account a daemon runs as, by name. One started by hand from a file that names none runs
// as whoever started it: a reload's file that names no account, or that one, changes nothing.
std::string runningUser(const Config& running) {
  if (!running.User.empty()) return running.User;
  auto user = currentUserName();
  return user.error ? std::string() : user.value;
}

}  // namespace

Prepared prepareStart(Config config, const std::string& configPath, const UnknownKeys& unknownKeys,
                      const Reporter& reporter) {
  auto ready = prepareConfig(std::move(config), configPath, unknownKeys, reporter);
  if (ready.failure) reporter.fatal(*ready.failure);
  return std::move(ready.value);
}

ConfigReader reloadReader(std::string configPath, const Config& running) {
  return [configPath = std::move(configPath), remembered = rememberPassphrases(running), user = runningUser(running),
          group = running.Group](const Reporter& reporter) mutable -> Outcome<Config> {
    auto found = discoverConfig(configPath, reporter, kMaxFileSize);
    if (found.failure) return {{}, found.failure};
    auto ready = prepareConfig(std::move(found.value.config), found.value.path, found.value.unknownKeys, reporter,
                               &remembered);
    if (ready.failure) return {{}, ready.failure};
    Config& next = ready.value.config;
    // What worked for a key file now is what the next reload tries after the file's own.
    for (auto& [key, passphrase] : rememberPassphrases(next)) remembered[key] = passphrase;
    if (next.User != user || next.Group != group) {
      reporter.warn("User and group changes take effect at the next start.");
      next.User = user;
      next.Group = group;
    }
    return {std::move(next), std::nullopt};
  };
}

}  // namespace qm
