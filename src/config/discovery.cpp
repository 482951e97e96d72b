// Finding and reading the configuration file (interim: --config only, exact keys).
#include "config/discovery.h"

#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "common/files.h"
#include "common/report.h"
#include "config/model.h"

namespace qm {
namespace {

template <class T>
void decodeValue(const nlohmann::json& j, T& out);

template <class T>
void decodeValue(const nlohmann::json& j, std::optional<std::vector<T>>& out) {
  if (j.is_null()) return;
  out.emplace();
  for (const auto& item : j) {
    T value{};
    decodeValue(item, value);
    out->push_back(std::move(value));
  }
}

template <class T>
void decodeValue(const nlohmann::json& j, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int32_t>) {
    if (!j.is_null()) out = j.get<T>();
  } else {
    T::eachField(out, [&](const char* key, const char*, auto& member) {
      if (j.contains(key)) decodeValue(j.at(key), member);
    });
  }
}

}  // namespace

void readConfig() {
  if (optConfig.empty()) OutputError(true, 2, optMono, "Cannot find configuration file.");
  configFile = optConfig;
  auto text = readWholeFile(optConfig);
  CheckError(text.error, true, 3, optMono, "Failed to read configuration file: %s.", optConfig);
  try {
    decodeValue(nlohmann::json::parse(text.value), configuration);
  } catch (const std::exception& e) {
    CheckError(Error::fromText(e.what()), true, 3, optMono, "Failed to read configuration file: %s.", optConfig);
  }
}

}  // namespace qm
