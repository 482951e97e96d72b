// Decoding of the three HTML-safe escapes the configuration writer produces.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Turns the JSON writer's \u0026, \u003c and \u003e back into "&", "<" and ">"; every other
// escape, "\\" included, is copied as it stands.
std::string decodeEscapeText(std::string_view text);

}  // namespace qm
