// Reading one configuration file into a fresh runtime record.
#include "config/configfile.h"

#include "common/files.h"
#include "config/jsontree.h"

namespace qm {
namespace {

// The decoder reports a syntax error at its place in the joined text, which no file shows; only
// then is the text parsed once more for the fault's offset, so a good file is parsed once.
template <class R, class... Unknown>
Error decodeMapped(const PreprocessedJson& json, R& out, Unknown... unknownKeys) {
  Error err = decodeJson(json.text, out, unknownKeys...);
  if (!err) return err;
  if (auto fault = findJsonFault(json.text)) {
    return Error::fromText("parse error at " + json.map.where(fault->offset) + ": " + fault->description);
  }
  return err;
}

}  // namespace

Error decodePreprocessed(const PreprocessedJson& json, Config& out, UnknownKeys* unknownKeys) {
  return decodeMapped(json, out, unknownKeys);
}
Error decodePreprocessed(const PreprocessedJson& json, FileConfig& out) { return decodeMapped(json, out); }

Result<Config> readConfigFile(const std::string& path, UnknownKeys* unknownKeys, size_t maxSize) {
  auto text = readFileChecked(path, maxSize);
  if (text.error) return {{}, text.error};
  auto json = PreprocessJsonMapped(text.value, path);
  if (json.error) return {{}, json.error};
  Result<Config> read;
  read.error = decodePreprocessed(json.value, read.value, unknownKeys);
  return read;
}

}  // namespace qm
