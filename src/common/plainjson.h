// The monochrome twin of ColorJSON: the same line walk and wrapping, no escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Indented JSON text with long strings wrapped to width (0: no wrapping) and the writer's
// escapes of "&", "<" and ">" decoded; nothing is added after the last line's newline.
std::string PlainJSON(std::string_view text, int width);

}  // namespace qm
