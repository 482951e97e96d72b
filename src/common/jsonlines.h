// The line walk that ColorJSON and PlainJSON share: line shapes, list mode and key column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Walks indented JSON text line by line and writes every token. With a key colour each token is
// framed by its escape sequences (an empty key colour means "34"); without one no escape
// sequence is written and nothing follows the last line's newline.
std::string formatJsonLines(std::string_view text, int width, std::optional<std::string_view> keyColour);

}  // namespace qm
