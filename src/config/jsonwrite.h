// JSON string literals as the configuration writers produce them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Appends s as a quoted JSON string: the standard escapes, "<", ">", "&", U+2028 and U+2029 as
// \u escapes, other control bytes as \u00xx, and each byte that is not valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// The two-character escape JSON has for c ("\\n" for a line feed, "\\\"" for a quote ...), or
// empty when it has none.
std::string_view jsonShortEscape(unsigned char c);

// Length of the valid UTF-8 sequence of two bytes or more at the start of s, or 0 when the lead
// byte does not start one: overlong forms, surrogates and values past U+10FFFF are invalid.
size_t utf8SequenceLength(std::string_view s);

// True when s is valid UTF-8, so that appendJsonString keeps every byte of it.
bool isValidUtf8(std::string_view s);

}  // namespace qm
