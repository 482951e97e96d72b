// Finding and reading the configuration file: --config, else the first candidate that exists.
#include "config/discovery.h"

#include <optional>
#include <string>

#include "common/execdir.h"
#include "common/homedir.h"
#include "common/paths.h"
#include "config/configfile.h"

namespace qm {
namespace {

constexpr const char* kCandidateName = "quillmoor.json";
constexpr const char* kSystemConfig = "/etc/quillmoor/config.json";
constexpr const char* kReadFailed = "Failed to read configuration file: %s.";

// The candidates in search order, each worked out only when the one before is absent.
std::optional<std::string> homeCandidate(const Reporter& reporter) {
  auto home = HomeDir();
  if (reporter.warnIf(home.error, "Failed to fetch home path.")) return std::nullopt;
  return joinPath(home.value, kCandidateName);
}

std::optional<std::string> execCandidate(const Reporter& reporter) {
  auto exec = ExecDir();
  if (reporter.warnIf(exec.error, "Failed to fetch executable path.")) return std::nullopt;
  return joinPath(exec.value, kCandidateName);
}

std::optional<std::string> systemCandidate(const Reporter&) { return kSystemConfig; }

Outcome<FoundConfig> readExplicit(const std::string& path, size_t maxSize) {
  auto absolute = absPath(path);
  if (absolute.error) {
    return {{}, Failure::because(absolute.error, 1, "Cannot get the absolute path to configuration file: %s.", path)};
  }
  UnknownKeys unknownKeys;
  auto read = readConfigFile(absolute.value, &unknownKeys, maxSize);
  Outcome<FoundConfig> found{{std::move(read.value), path, std::move(unknownKeys)}, std::nullopt};
  if (read.error) found.failure = Failure::because(read.error, 3, kReadFailed, absolute.value);
  return found;
}

}  // namespace

Outcome<FoundConfig> discoverConfig(const std::string& explicitPath, const Reporter& reporter, size_t maxSize) {
  if (!explicitPath.empty()) return readExplicit(explicitPath, maxSize);
  for (auto nextCandidate : {homeCandidate, execCandidate, systemCandidate}) {
    const std::optional<std::string> candidate = nextCandidate(reporter);
    if (!candidate) continue;
    UnknownKeys unknownKeys;
    auto read = readConfigFile(*candidate, &unknownKeys, maxSize);
    if (!read.error) return {{std::move(read.value), *candidate, std::move(unknownKeys)}, std::nullopt};
    // A missing candidate, or a missing file in one of its include lines, means "look further".
    if (!read.error.notFound()) return {{{}, *candidate, {}}, Failure::because(read.error, 3, kReadFailed, *candidate)};
  }
  return {{}, Failure::of(2, "Cannot find configuration file.")};
}

}  // namespace qm
