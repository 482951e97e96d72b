// Decoding of the three HTML-safe escapes the configuration writer produces.
#include "common/unescape.h"

#include <algorithm>
#include <iterator>

namespace qm {

std::string decodeEscapeText(std::string_view text) {
  static constexpr struct {
    std::string_view escape;
    char plain;
  } kDecoded[] = {{"\\u0026", '&'}, {"\\u003c", '<'}, {"\\u003e", '>'}};

  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const std::string_view rest = text.substr(i);
    const auto* hit = std::find_if(std::begin(kDecoded), std::end(kDecoded),
                                   [&](const auto& d) { return rest.starts_with(d.escape); });
    if (hit != std::end(kDecoded)) {
      out += hit->plain;
      i += hit->escape.size();
    } else {
      // Any other escape, "\\" included, is copied whole so its second byte is not examined.
      const size_t n = std::min<size_t>(2, rest.size());
      out += rest.substr(0, n);
      i += n;
    }
  }
  return out;
}

}  // namespace qm
