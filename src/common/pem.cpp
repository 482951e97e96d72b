// PEM block decoding and encoding.
#include "common/pem.h"

#include <algorithm>
#include <array>

#include "common/strings.h"

namespace qm {
namespace {

// Finds PEM blocks in surrounding text and writes them back out. pemDecode looks for a BEGIN
// marker and lets decodeCandidate check the type line, headers, END line and base64 body. A
// candidate that fails any check is passed over and the search goes on behind its marker, so
// malformed blocks are skipped without an error. pemEncode builds the reverse form, which
// pemDecode can read.
constexpr std::string_view kBegin = "\n-----BEGIN ";
// The leading newline in both markers ties them to the start of a line. substr(1) drops it where
// the text itself begins with the marker.
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

struct Line {
  std::string_view text;  // without the line break and without trailing blanks and tabs
  std::string_view rest;  // after the line break; always shorter than the input
};

// "ab \r\ncd" gives text "ab" and rest "cd". The "\r" goes first, or the blank before it would
// survive the trim.
Line getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {trimRightChars(data.substr(0, i), " \t"), data.substr(j)};
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; line breaks are skipped, blanks and tabs must be gone already.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::array<int, 4> quantum{};
  size_t count = 0;
  size_t i = 0;
  auto skipBreaks = [&] {
    while (i < in.size() && (in[i] == '\n' || in[i] == '\r')) ++i;
  };
  while (true) {
    skipBreaks();
    // The text may end only between groups of four, so unpadded "QUI" is refused.
    if (i == in.size()) return count == 0 ? std::optional(out) : std::nullopt;
    char c = in[i++];
    if (c == '=') {
      // Padding ends the text: "xx==" or "xxx=", then nothing but line breaks.
      if (count < 2) return std::nullopt;
      if (count == 2) {
        skipBreaks();
        if (i == in.size() || in[i] != '=') return std::nullopt;
        ++i;
      }
      skipBreaks();
      if (i != in.size()) return std::nullopt;
      // "QQ==" holds 16 and 16: 16 << 2 | 16 >> 4 is 65, the single byte "A". "QUI=" adds a second
      // byte from 20 and 8: 4 << 4 | 2 is 66, "B".
      out.push_back(static_cast<char>(quantum[0] << 2 | quantum[1] >> 4));
      if (count == 3) out.push_back(static_cast<char>((quantum[1] & 0xF) << 4 | quantum[2] >> 2));
      return out;
    }
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    quantum[count++] = v;
    if (count == 4) {
      out.push_back(static_cast<char>(quantum[0] << 2 | quantum[1] >> 4));
      out.push_back(static_cast<char>((quantum[1] & 0xF) << 4 | quantum[2] >> 2));
      out.push_back(static_cast<char>((quantum[2] & 0x3) << 6 | quantum[3]));
      count = 0;
    }
  }
}

std::string withoutBlanksAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// A repeated key keeps its first position and takes the last value.
void setHeader(PemBlock& block, std::string_view key, std::string_view value) {
  for (auto& [k, v] : block.headers) {
    if (k == key) {
      v = value;
      return;
    }
  }
  block.headers.emplace_back(key, value);
}

// The candidate block whose BEGIN line was just consumed; rest starts after "-----BEGIN ".
std::optional<PemDecoded> decodeCandidate(std::string_view rest) {
  Line typeLine = getLine(rest);
  if (!typeLine.text.ends_with(kDashes)) return std::nullopt;
  std::string_view type = typeLine.text.substr(0, typeLine.text.size() - kDashes.size());
  rest = typeLine.rest;

  PemBlock block;
  block.type = type;
  while (true) {
    if (rest.empty()) return std::nullopt;
    Line line = getLine(rest);
    size_t colon = line.text.find(':');
    // Base64 has no colon, so the first line without one ends the headers. rest still starts at
    // that line, which may be the blank separator or already the body.
    if (colon == std::string_view::npos) break;
    setHeader(block, trimSpace(line.text.substr(0, colon)), trimSpace(line.text.substr(colon + 1)));
    rest = line.rest;
  }

  // Without headers the END line may follow the BEGIN line directly (an empty body).
  size_t endIndex;
  size_t trailerIndex;
  if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
    endIndex = 0;
    // rest starts with the dashes here, so the marker is one character shorter than kEnd. After
    // headers, the newline of the blank separator line can serve as the one in kEnd.
    trailerIndex = kEnd.size() - 1;
  } else {
    endIndex = rest.find(kEnd);
    if (endIndex == std::string_view::npos) return std::nullopt;
    trailerIndex = endIndex + kEnd.size();
  }
  std::string_view trailer = rest.substr(trailerIndex);
  const size_t trailerLen = type.size() + kDashes.size();
  if (trailer.size() < trailerLen) return std::nullopt;
  std::string_view restOfEndLine = trailer.substr(trailerLen);
  trailer = trailer.substr(0, trailerLen);
  // With the length fixed above, both tests together demand exactly the BEGIN type followed by
  // five dashes.
  if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) return std::nullopt;
  if (!getLine(restOfEndLine).text.empty()) return std::nullopt;

  auto bytes = base64Decode(withoutBlanksAndTabs(rest.substr(0, endIndex)));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  // The offset lands within the END line in both cases: just after "-----END " for an empty body,
  // otherwise on its last blank. getLine then drops the remainder of that line.
  return PemDecoded{std::move(block), getLine(rest.substr(endIndex + kEnd.size() - 1)).rest};
}

void appendBase64Lines(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // The unsigned cast keeps a byte from 0x80 up from spreading its sign over the higher bits. A
    // lone "A" (0x41) gives the indexes 16 and 16, thus "QQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(alphabet[v >> 18 & 63]);
    text.push_back(alphabet[v >> 12 & 63]);
    text.push_back(n > 1 ? alphabet[v >> 6 & 63] : '=');
    text.push_back(n > 2 ? alphabet[v & 63] : '=');
  }
  // append cuts the last line to what is left. Empty bytes write no line at all, and END then
  // follows BEGIN directly, a form decodeCandidate accepts.
  for (size_t i = 0; i < text.size(); i += 64) {
    out.append(text, i, 64);
    out.push_back('\n');
  }
}

}  // namespace

// Keys are compared exactly, including case. The pointer refers into headers and is no longer
// valid once that list changes.
const std::string* PemBlock::header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return &v;
  }
  return nullptr;
}

PemDecoded pemDecode(std::string_view data) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      // Without a block the whole input comes back, not just the part behind a failed candidate.
      return {std::nullopt, data};
    }
    if (auto decoded = decodeCandidate(rest)) return std::move(*decoded);
  }
}

std::string pemEncode(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  if (!block.headers.empty()) {
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& h : block.headers) {
      // Proc-Type has to be the first header of an encrypted PEM block. The others are sorted, so
      // their order in the block does not affect the output.
      if (h.first == "Proc-Type")
        out += h.first + ": " + h.second + "\n";
      else
        sorted.push_back(h);
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [k, v] : sorted) out += k + ": " + v + "\n";
    out += "\n";
  }
  appendBase64Lines(out, block.bytes);
  out += "-----END " + block.type + "-----\n";
  return out;
}

}  // namespace qm
