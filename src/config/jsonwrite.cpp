// JSON string escaping for the configuration writers.
#include "config/jsonwrite.h"

namespace qm {
namespace {

// Turns any bytes into a quoted JSON literal that is itself valid UTF-8. The writer and the
// validity check walk text alike: a byte below 0x80 stands alone, and anything else is measured by
// one shared sequence check. Because they share it, text the check accepts never gets a
// replacement escape.
bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }


void appendAsciiEscaped(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  if (const std::string_view escape = jsonShortEscape(c); !escape.empty()) {
    out += escape;
    return;
  }
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace

std::string_view jsonShortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

// Length of the valid UTF-8 sequence at the start of s (at least two bytes), or 0 when the lead
// byte does not start one: overlong forms, surrogates and values past U+10FFFF are invalid.
size_t utf8SequenceLength(std::string_view s) {
  // Past the end this reads 0, which lies in no continuation range, so a sequence cut short gives
  // 0.
  const auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char b0 = at(0);
  const unsigned char b1 = at(1);
  if (inRange(b0, 0xC2, 0xDF)) return inRange(b1, 0x80, 0xBF) ? 2 : 0;
  if (inRange(b0, 0xE0, 0xEF)) {
    // E0 80 80 would be an overlong U+0000, so the second byte after E0 starts at A0.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    // ED A0 80 would be U+D800, the first surrogate.
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return inRange(b1, lo, hi) && inRange(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (inRange(b0, 0xF0, 0xF4)) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    // F4 90 80 80 would be U+110000, one past the limit.
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return inRange(b1, lo, hi) && inRange(at(2), 0x80, 0xBF) && inRange(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAsciiEscaped(out, c);
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

}  // namespace qm
