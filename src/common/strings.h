// Text helpers shared by every subsystem: trimming, case, splitting, replacing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Without surrounding white space: ASCII blank, \t \n \v \f \r and the Unicode space characters.
std::string_view trimSpace(std::string_view s);
// Without the given bytes at either end, or only at the right or left end.
std::string_view trimChars(std::string_view s, std::string_view chars);
std::string_view trimRightChars(std::string_view s, std::string_view chars);
std::string_view trimLeftChars(std::string_view s, std::string_view chars);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// Splits at every sep; with limit > 0 into at most limit pieces, the last holding the rest.
std::vector<std::string_view> split(std::string_view s, std::string_view sep, int limit = -1);

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// s with every NUL byte written as its JSON escape \u0000, for messages about such values.
std::string showNulBytes(std::string_view s);

// The number of single-byte insertions, deletions and substitutions that turn a into b.
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace qm
