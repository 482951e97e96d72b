// A parsed JSON document that keeps every object member in document order, duplicates included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm {

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  // How a number was read: as a signed or an unsigned 64-bit integer, or as anything else
  // (a fraction, an exponent, or an integer too large for 64 bits), kept as its literal.
  enum class NumberForm { Signed, Unsigned, Other };

  Kind kind = Kind::Null;
  bool boolean = false;
  NumberForm form = NumberForm::Other;
  int64_t signedValue = 0;
  uint64_t unsignedValue = 0;
  std::string text;  // a string's value, or the literal of a number of the other form
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Parses one complete JSON text; the error is the parser's own description.
Result<JsonNode> parseJsonTree(std::string_view json);

// A syntax fault with the byte offset where the parser met it, for callers that know where the
// text's bytes came from.
struct JsonFault {
  size_t offset = 0;  // of the byte the parser stopped at; the text's size when it ran out
  std::string description;  // the parser's own words, without a position
};

// The syntax fault that parseJsonTree(json) fails with; none when the text parses or fails for
// another reason (the nesting limit).
std::optional<JsonFault> findJsonFault(std::string_view json);

}  // namespace qm
