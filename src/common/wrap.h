// Wrapping of long JSON string values for the configuration display.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Wraps a value that starts at keyColumn so that no line passes width - 1 bytes; a newline in the
// text is shown as backslash-n, every broken line ends with " " + suffix. Width 0 returns text.
// Out of the usable range (a key column above width - 2, widths 1 to 6) the first chunk may be
// empty and every later chunk holds at least one byte, so the result always ends.
std::string multiLines(std::string_view text, int keyColumn, int width, std::string_view suffix);

}  // namespace qm
