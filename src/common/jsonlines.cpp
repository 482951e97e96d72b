// The line walk that ColorJSON and PlainJSON share: line shapes, list mode and key column.
#include "common/jsonlines.h"

#include <utility>
#include <vector>

#include "common/strings.h"
#include "common/unescape.h"
#include "common/wrap.h"

namespace qm {
namespace {

constexpr std::string_view kCommentColour = "37";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kSeparatorColour = "31;1";
constexpr std::string_view kBoolColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";

// Appends tokens with or without their escape sequences.
class TokenWriter {
 public:
  explicit TokenWriter(std::optional<std::string_view> keyColour)
      : coloured_(keyColour.has_value()), keyColour_(keyColour && !keyColour->empty() ? *keyColour : "34") {}

  void token(std::string_view colour, std::string_view text) {
    open(colour);
    out_ += text;
    reset();
  }
  // Two texts in two colours with no reset between them: key and ": ", bracket and ",".
  void pair(std::string_view colourA, std::string_view a, std::string_view colourB, std::string_view b) {
    open(colourA);
    out_ += a;
    open(colourB);
    out_ += b;
    reset();
  }
  void newline() { out_ += '\n'; }

  bool coloured() const { return coloured_; }
  std::string_view keyColour() const { return keyColour_; }
  std::string take() { return std::move(out_); }

 private:
  void open(std::string_view colour) {
    if (!coloured_) return;
    out_ += '\033';
    out_ += '[';
    out_ += colour;
    out_ += 'm';
  }
  void reset() {
    if (coloured_) out_ += "\033[0m";
  }

  bool coloured_;
  std::string_view keyColour_;
  std::string out_;
};

// Position of the next backslash-n escape at or after from; an escaped backslash is skipped as
// a whole, so the "n" of "\\n" (a backslash followed by the letter) is not a line break.
size_t findNewlineEscape(std::string_view s, size_t from = 0) {
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (s[i + 1] == 'n') return i;
    ++i;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> splitNewlineEscapes(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t begin = 0;
  for (size_t at = findNewlineEscape(s); at != std::string_view::npos; at = findNewlineEscape(s, begin)) {
    pieces.push_back(s.substr(begin, at - begin));
    begin = at + 2;
  }
  pieces.push_back(s.substr(begin));
  return pieces;
}

// A trailing "," is the separator and leaves the value; otherwise the separator is empty.
std::string_view cutSeparator(std::string_view& value) {
  if (value.empty() || value.back() != ',') return {};
  value.remove_suffix(1);
  return ",";
}

class LineWalker {
 public:
  LineWalker(int width, TokenWriter& out) : width_(width), out_(out) {}

  void walk(std::string_view line) {
    if (!listMode_ && wholeLine(line)) return;
    std::string_view value = line;
    size_t valueOffset = 0;
    std::string_view separator;
    if (listMode_) {
      separator = cutSeparator(value);
      listMode_ = !separator.empty();
    } else if (size_t colon = line.find(": "); colon != std::string_view::npos) {
      out_.pair(out_.keyColour(), line.substr(0, colon), kSeparatorColour, ": ");
      keyColumn_ = static_cast<int>(colon) + 2;
      valueOffset = colon + 2;
      value = line.substr(valueOffset);
      if (value == "{" || value == "[") {
        out_.token(kBracketColour, value);
        out_.newline();
        listMode_ = value == "[";
        return;
      }
      separator = cutSeparator(value);
    } else {
      separator = cutSeparator(value);
    }
    writeValue(valueOffset, value);
    out_.token(kSeparatorColour, separator);
    out_.newline();
  }

 private:
  // Comment lines and brackets, taken whole while list mode is off.
  bool wholeLine(std::string_view line) {
    std::string_view trimmed = trimChars(line, " ");
    if (trimmed.starts_with("//") || trimmed.starts_with("#")) {
      out_.token(kCommentColour, line);
    } else if (trimmed == "{" || trimmed == "[" || trimmed == "}" || trimmed == "]") {
      out_.token(kBracketColour, line);
    } else if (trimmed == "]," || trimmed == "},") {
      out_.pair(kBracketColour, line.substr(0, line.size() - 1), kSeparatorColour, ",");
    } else {
      return false;
    }
    out_.newline();
    return true;
  }

  // The exact comparisons see the value with its indentation, so an indented list element never
  // counts as true, false, null or an empty bracket pair.
  void writeValue(size_t valueOffset, std::string_view value) {
    if (value == "true" || value == "false") {
      out_.token(kBoolColour, value);
    } else if (value == "null") {
      out_.token(kNullColour, value);
    } else if (trimChars(value, " ").starts_with('"')) {
      writeString(valueOffset, value);
    } else if (value == "[]" || value == "{}" || trimSpace(value) == "{") {
      out_.token(kBracketColour, value);
    } else {
      out_.token(kOtherColour, value);
    }
  }

  // A string with backslash-n escapes goes on several lines, each continuation under the first
  // character after the opening quote; any other string is wrapped to the width.
  void writeString(size_t valueOffset, std::string_view value) {
    if (findNewlineEscape(value) == std::string_view::npos) {
      out_.token(kStringColour, multiLines(decodeEscapeText(value), keyColumn_, width_, ""));
      return;
    }
    const size_t start = valueOffset + static_cast<size_t>(trimSpace(value).data() - value.data());
    const std::string indent(start + 1, ' ');
    const auto pieces = splitNewlineEscapes(value);
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string piece = decodeEscapeText(pieces[i]);
      out_.token(kStringColour, i == 0 ? piece : indent + piece);
      if (i + 1 < pieces.size()) out_.newline();
    }
  }

  const int width_;
  TokenWriter& out_;
  bool listMode_ = false;
  int keyColumn_ = 0;
};

}  // namespace

std::string formatJsonLines(std::string_view text, int width, std::optional<std::string_view> keyColour) {
  TokenWriter out(keyColour);
  LineWalker walker(width, out);
  for (std::string_view line : split(text, "\n")) walker.walk(line);
  if (out.coloured()) out.newline();
  return out.take();
}

}  // namespace qm
