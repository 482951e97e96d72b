// ANSI colouring of indented JSON text.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Colours indented JSON text (one member or element per line) by token kind and wraps long
// strings to width (0: no wrapping). An empty keyColour colours keys "34".
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

}  // namespace qm
