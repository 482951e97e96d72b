// Reading one configuration file into a fresh runtime record.
#include "config/configfile.h"

#include "common/files.h"
#include "config/codec.h"
#include "config/jsontree.h"

namespace qm {
namespace {

// The decoder reports a syntax error at its place in the joined text, which no file shows; only
// then is the text parsed once more for the fault's offset, so a good file is parsed once.
template <class R>
Error decodeMapped(const PreprocessedJson& json, R& out) {
  Error err = decodeJson(json.text, out);
  if (!err) return err;
  if (auto fault = findJsonFault(json.text)) {
    return Error::fromText("parse error at " + json.map.where(fault->offset) + ": " + fault->description);
  }
  return err;
}

}  // namespace

Error decodePreprocessed(const PreprocessedJson& json, Config& out) { return decodeMapped(json, out); }
Error decodePreprocessed(const PreprocessedJson& json, FileConfig& out) { return decodeMapped(json, out); }

Result<Config> readConfigFile(const std::string& path) {
  auto text = readFileChecked(path);
  if (text.error) return {{}, text.error};
  auto json = PreprocessJsonMapped(text.value, path);
  if (json.error) return {{}, json.error};
  Result<Config> read;
  read.error = decodePreprocessed(json.value, read.value);
  return read;
}

}  // namespace qm
