// Wrapping of long JSON string values for the configuration display.
#include "common/wrap.h"

#include <algorithm>

#include "common/strings.h"

namespace qm {

std::string multiLines(std::string_view text, int keyColumn, int width, std::string_view suffix) {
  if (width <= 0) return std::string(text);
  const long long w = width;
  const long long k = std::max(keyColumn, 0);
  const long long c = std::min(k, w / 2);
  // Clamped so that a key column past the width still ends (an empty first chunk) and tiny
  // widths still move on by one byte per chunk.
  const auto firstLimit = static_cast<size_t>(std::max(w - k - 2, 0LL));
  const auto laterLimit = static_cast<size_t>(std::max(w - c - 3, 1LL));
  const std::string indent(static_cast<size_t>(c) + 1, ' ');

  const auto parts = split(text, "\n");
  std::string out;
  bool firstChunk = true;
  for (size_t p = 0; p < parts.size(); ++p) {
    const bool lastPart = p + 1 == parts.size();
    std::string part(parts[p]);
    if (!lastPart) part += "\\n";
    std::string_view rest = part;
    for (;;) {
      if (!firstChunk) out += indent;
      const size_t n = std::min(rest.size(), firstChunk ? firstLimit : laterLimit);
      firstChunk = false;
      out += rest.substr(0, n);
      rest.remove_prefix(n);
      if (!rest.empty() || !lastPart) {
        out += ' ';
        out += suffix;
        out += '\n';
      }
      if (rest.empty()) break;
    }
  }
  return out;
}

}  // namespace qm
