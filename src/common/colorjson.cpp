// ANSI colouring of indented JSON text, with the string wrapping and unescaping it shares with PlainJSON.
#include "common/colorjson.h"

#include <algorithm>

#include "common/jsonlines.h"
#include "common/strings.h"

namespace qm {

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  return formatJsonLines(text, width, keyColour);
}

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
