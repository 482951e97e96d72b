// Finding and reading the configuration file: --config, else the first candidate that exists.
#include "config/discovery.h"

#include <optional>
#include <string>

#include "cli/options.h"
#include "common/files.h"
#include "common/hostutil.h"
#include "common/paths.h"
#include "common/preprocess.h"
#include "common/report.h"
#include "config/codec.h"
#include "config/model.h"

namespace qm {
namespace {

constexpr const char* kCandidateName = "quillmoor.json";
constexpr const char* kSystemConfig = "/etc/quillmoor/config.json";

// The candidates in search order, each worked out only when the one before is absent; a
// directory that cannot be found is reported as a warning and its candidate skipped.
std::optional<std::string> homeCandidate() {
  auto home = HomeDir();
  if (CheckError(home.error, false, -1, optMono, "Failed to fetch home path.")) return std::nullopt;
  return joinPath(home.value, kCandidateName);
}

std::optional<std::string> execCandidate() {
  auto exec = ExecDir();
  if (CheckError(exec.error, false, -1, optMono, "Failed to fetch executable path.")) return std::nullopt;
  return joinPath(exec.value, kCandidateName);
}

std::optional<std::string> systemCandidate() { return kSystemConfig; }

void readExplicitConfig() {
  configFile = optConfig;
  auto absolute = absPath(optConfig);
  CheckError(absolute.error, true, 1, optMono, "Cannot get the absolute path to configuration file: %s.", optConfig);
  const Error err = configuration.ReadConfigFile(absolute.value);
  // A daemon child that cannot read its hand-off file still removes it: it holds the loaded
  // keys and pass phrases. Only a file inside the temporary directory is ever removed.
  if (err && optDaemon) {
    CheckError(DeleteTempFiles(optConfig), false, -1, optMono, "Failed to delete temporary configuration file %s.",
               optConfig);
  }
  CheckError(err, true, 3, optMono, "Failed to read configuration file: %s.", absolute.value);
}

}  // namespace

Error Config::ReadConfigFile(const std::string& path) {
  auto text = readFileChecked(path);
  if (text.error) return text.error;
  auto json = PreprocessJson(text.value, path);
  if (json.error) return json.error;
  return decodeJson(json.value, *this);
}

void readConfig() {
  if (!optConfig.empty()) {
    readExplicitConfig();
    return;
  }
  for (auto nextCandidate : {homeCandidate, execCandidate, systemCandidate}) {
    const std::optional<std::string> candidate = nextCandidate();
    if (!candidate) continue;
    Error err = configuration.ReadConfigFile(*candidate);
    if (!err) {
      configFile = *candidate;
      return;
    }
    // A missing candidate, or a missing file in one of its include lines, means "look further".
    if (!err.notFound()) CheckError(err, true, 3, optMono, "Failed to read configuration file: %s.", *candidate);
  }
  OutputError(true, 2, optMono, "Cannot find configuration file.");
}

}  // namespace qm
