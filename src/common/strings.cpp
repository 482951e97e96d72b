// Text helpers shared by every subsystem.
#include "common/strings.h"

#include <algorithm>

namespace qm {
namespace {

// Length of the white-space character starting at s[i], 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Bytes past the end read as 0, which matches no continuation byte, so a sequence cut off by the
  // end of s is not white space.
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char t = byte(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character that ends at s[end-1], 0 when there is none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly, so the character found ends right at end. For "a" followed by
    // C2 A0, length 1 sees A0 alone and fails, then length 2 matches.
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    // Keeps end from dropping below begin, where the length passed to substr would wrap around.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string_view trimLeftChars(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  // When every byte is stripped, the result is a default view that does not point into s.
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

std::string_view trimRightChars(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  return trimRightChars(trimLeftChars(s, chars), chars);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so unequal sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep, int limit) {
  std::vector<std::string_view> parts;
  // An empty sep is found at offset 0 and removes nothing, so without a limit the loop would never
  // end.
  if (sep.empty()) {
    parts.push_back(s);
    return parts;
  }
  // Stops one piece short of limit to leave room for the rest: "a,b,c" with limit 2 gives "a" and
  // "b,c". Limits 0 and 1 both give the whole text as one piece.
  while (limit < 0 || static_cast<int>(parts.size()) < limit - 1) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // Pushed even when empty, so "a," gives "a" and "", and empty input gives one empty piece.
  parts.push_back(s);
  return parts;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (true) {
    // The search resumes after the match and never looks at inserted text, so a `to` that contains
    // `from` still ends. Replacing "aa" by "b" in "aaa" gives "ba".
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at));
    out.append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

// The explicit length 1 matters: built from the literal alone, the view would be empty and nothing
// would be replaced.
std::string showNulBytes(std::string_view s) { return replaceAll(s, std::string_view("\0", 1), "\\u0000"); }

size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the distance table at a time.
  std::vector<size_t> row(b.size() + 1);
  // Turning an empty prefix of a into the first j bytes of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three candidates are a deletion, an insertion, and a match or substitution. For "ab"
      // against "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Saves the previous row's value, overwritten just above, as the diagonal for the next
      // column.
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace qm
