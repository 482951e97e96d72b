// ANSI colouring of indented JSON text, with the string wrapping and unescaping it shares with PlainJSON.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Colours indented JSON text (one member or element per line) by token kind and wraps long
// strings to width (0: no wrapping). An empty keyColour colours keys "34".
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

// Wraps a value that starts at keyColumn so that no line passes width - 1 bytes; a newline in the
// text is shown as backslash-n, every broken line ends with " " + suffix. Width 0 returns text.
// Out of the usable range (a key column above width - 2, widths 1 to 6) the first chunk may be
// empty and every later chunk holds at least one byte, so the result always ends.
std::string multiLines(std::string_view text, int keyColumn, int width, std::string_view suffix);

// Turns the JSON writer's \u0026, \u003c and \u003e back into "&", "<" and ">"; every other
// escape, "\\" included, is copied as it stands.
std::string decodeEscapeText(std::string_view text);

}  // namespace qm
