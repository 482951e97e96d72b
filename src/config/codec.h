// JSON form of the configuration records: reading with the key rules, and the written layouts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/model.h"

namespace qm {

// A key that names no member of its record: where it stands ("tunnels[0].listen", empty at the
// top) and the record's known key within two edits of it, if any.
struct UnknownKey {
  std::string key;
  std::string where;
  std::string suggestion;
};
using UnknownKeys = std::vector<UnknownKey>;

// Decodes JSON text into a record that starts at zero values: keys match exactly, then without
// regard to case; unknown keys are ignored (and listed in `unknown`, in document order, when it
// is given); wrong types and integers beyond 32 bits are errors; null leaves a member at its
// zero value.
Error decodeJson(std::string_view json, Config& out, UnknownKeys* unknown = nullptr);
Error decodeJson(std::string_view json, FileConfig& out);

// The hand-off text: one space per level, every member written, null for an absent list,
// "<", ">", "&" escaped, invalid UTF-8 as U+FFFD, no newline after the final brace.
std::string encodeHandoff(const Config& config);

// The most a hand-off text may hold, and so what the daemon child reads of its --config file:
// it carries the texts of every certificate, key and CA file, each of which may come near the
// limit of one file.
inline constexpr size_t kMaxHandoffSize = size_t{256} << 20;

// The same layout with `indent` spaces per level (Config::String and the display use 4).
std::string encodeIndented(const Config& config, int indent);
std::string encodeIndented(const FileConfig& config, int indent);

// The field-name form: {User:root Group: Tunnels:[...]}.
std::string fieldNameForm(const Config& config);
std::string fieldNameForm(const FileConfig& config);

}  // namespace qm
