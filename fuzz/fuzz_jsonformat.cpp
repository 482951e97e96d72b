// Fuzz target: ColorJSON and PlainJSON over arbitrary text. Without its escape sequences the
// coloured text is the plain text plus the final newline, and wrapped values keep to the width.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/colorjson.h"
#include "common/plainjson.h"
#include "common/strings.h"
#include "common/wrap.h"

namespace {

// Removes every ESC [ parameters m sequence.
std::string withoutColours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The wrapping bound: the first line holds at most width - keyColumn - 1 bytes, every other
// line at most width - 1.
void checkWrapped(std::string_view text, int keyColumn, int width) {
  const std::string wrapped = qm::multiLines(text, keyColumn, width, "");
  size_t limit = static_cast<size_t>(width - keyColumn - 1);
  for (std::string_view line : qm::split(wrapped, "\n")) {
    if (line.size() > limit) std::abort();
    limit = static_cast<size_t>(width - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the width (0 or 7 to 262) and the key column (0 to width - 2).
  const int width = data[0] < 16 ? 0 : 7 + data[0];
  const int keyColumn = width ? data[1] % (width - 1) : data[1];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (text.find('\x1b') != std::string::npos) return 0;

  const std::string plain = qm::PlainJSON(text, width);
  const std::string colour = qm::ColorJSON(text, "", width);
  if (withoutColours(colour) != plain + "\n") std::abort();
  if (withoutColours(qm::ColorJSON(text, "1;33", width)) != plain + "\n") std::abort();
  if (width) checkWrapped(text, keyColumn, width);
  // Outside the documented range the wrapping still ends.
  (void)qm::multiLines(text, data[1], data[0] % 7, "\\");
  return 0;
}
