// Reading one configuration file into a fresh runtime record.
#include "config/configfile.h"

#include "common/files.h"
#include "common/preprocess.h"

namespace qm {

Result<Config> readConfigFile(const std::string& path, UnknownKeys* unknownKeys) {
  auto text = readFileChecked(path);
  if (text.error) return {{}, text.error};
  auto json = PreprocessJson(text.value, path);
  if (json.error) return {{}, json.error};
  Result<Config> read;
  read.error = decodeJson(json.value, read.value, unknownKeys);
  return read;
}

}  // namespace qm
