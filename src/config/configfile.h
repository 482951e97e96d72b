// Reading one configuration file into a fresh runtime record.
#pragma once

#include <string>

#include "common/error.h"
#include "common/files.h"
#include "common/preprocess.h"
#include "config/codec.h"
#include "config/model.h"

namespace qm {

// The status query, the whole read, the extended-JSON preprocessing and the decoding, in this
// order; the first error met is returned. Include lines resolve against path's directory. The
// keys that name no member are listed in unknownKeys when it is given. The file is read up to
// maxSize bytes (included files up to kMaxFileSize).
Result<Config> readConfigFile(const std::string& path, UnknownKeys* unknownKeys = nullptr,
                              size_t maxSize = kMaxFileSize);

// Decodes a preprocessed text; a JSON syntax error names the file, line and column where it
// stands in the text as written: "parse error at line 7, column 3 of file PATH: ..." or
// "parse error at end of file PATH: ..." (the top file) when the text ends too early.
Error decodePreprocessed(const PreprocessedJson& json, Config& out, UnknownKeys* unknownKeys = nullptr);
Error decodePreprocessed(const PreprocessedJson& json, FileConfig& out);

}  // namespace qm
