// Reading one configuration file into a fresh runtime record.
#include "config/configfile.h"

#include "common/files.h"
#include "common/preprocess.h"
#include "config/codec.h"

namespace qm {

Result<Config> readConfigFile(const std::string& path) {
  auto text = readFileChecked(path);
  if (text.error) return {{}, text.error};
  auto json = PreprocessJson(text.value, path);
  if (json.error) return {{}, json.error};
  Result<Config> read;
  read.error = decodeJson(json.value, read.value);
  return read;
}

}  // namespace qm
