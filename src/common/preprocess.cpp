// Extended JSON preprocessing: comment, include and continued lines, with a delimiter check per line.
#include "common/preprocess.h"

#include <algorithm>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace qm {
namespace {

// Deeper nesting than this can only be an include cycle in practice.
constexpr int kMaxIncludeDepth = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Ignores case, so a text ending in "TRUE" counts. The length guard comes first because p.size() -
// 5 would wrap around for a shorter text and make substr throw; a text that is just "true"
// therefore gives false.
bool endsInBoolean(std::string_view p) {
  if (p.size() <= 4) return false;
  const std::string tail = toLowerAscii(p.substr(p.size() - 5));
  return tail.ends_with("false") || tail.ends_with("true");
}

// The blank before the backslash is required: a line ending in "abc\" is an ordinary line, and so
// is one that holds nothing but a backslash.
bool isContinued(std::string_view trimmed) { return trimmed.size() >= 2 && trimmed.ends_with(" \\"); }

// The include name: surrounding white space, the "%" and any trailing "/" removed, resolved
// against the including file's directory.
std::string includePath(std::string_view rightTrimmed, const std::string& fileName) {
  std::string_view name = trimSpace(rightTrimmed).substr(1);
  name = trimRightChars(name, "/");
  if (name.starts_with('/')) return std::string(name);
  return joinPath(dirName(fileName), name);
}

// The byte just after the third quote when the piece holds a complete "key": "value start,
// otherwise just after the first quote (one past the end without any quote).
size_t cutColumnOf(std::string_view piece) {
  // For the piece "key": "abc the parts are an empty one, key, a colon with a blank, and abc, so
  // the cut is 0 + 3 + 2 + 3 = 8, the offset of the a. The following lines of the run lose their
  // first 8 bytes, which lets the user align them under the value.
  const auto parts = split(piece, "\"", 4);
  if (parts.size() == 4 && !parts[3].ends_with('\\')) return parts[0].size() + parts[1].size() + parts[2].size() + 3;
  return parts[0].size() + 1;
}

Error shortLineError(int lineNumber, const std::string& fileName, size_t cut) {
  return Error::fromText(Sprintf("Continued line %d of file %s is shorter than its cut column %d", lineNumber,
                                 fileName, static_cast<long long>(cut)));
}

Result<PreprocessedJson> preprocess(std::string_view text, const std::string& fileName, int depth);

// Expands one "%" line in place, text and source map together, so that offsets stay in step. The
// included file is processed from an empty text, so its first line is not checked against what
// precedes the include; the line after the include is checked against the included text's end.
Error appendInclude(PreprocessedJson& out, std::string_view rightTrimmed, const std::string& fileName, int lineNumber,
                    int depth) {
  // The top file has depth 0, so 32 nested levels are read and an include line in the deepest of
  // them fails. This is what ends the recursion when a file includes itself.
  if (depth >= kMaxIncludeDepth) {
    return Error::fromText(
        Sprintf("Include depth exceeds %d in line %d of file %s", kMaxIncludeDepth, lineNumber, fileName));
  }
  const std::string path = includePath(rightTrimmed, fileName);
  auto text = readFileChecked(path);
  if (text.error) return text.error;
  // The resolved path goes along as the file name, so nested includes resolve against the included
  // file's own directory.
  auto included = preprocess(text.value, path, depth + 1);
  if (included.error) return included.error;
  out.text += included.value.text;
  out.map.append(included.value.map);
  return {};
}

// Every piece is a part of its line, so its column is where it starts in the line.
void appendPiece(PreprocessedJson& out, std::string_view piece, std::string_view line, int lineNumber) {
  out.text += piece;
  out.map.add(piece.size(), lineNumber, static_cast<size_t>(piece.data() - line.data()) + 1);
}

// Walks the lines once and joins the kept pieces without newlines, which is why positions in the
// result can be named only through the source map. On an error the partial text is dropped.
Result<PreprocessedJson> preprocess(std::string_view text, const std::string& fileName, int depth) {
  PreprocessedJson out{{}, SourceMap(fileName)};
  // The cut column of the current run of continued lines; none outside a run.
  size_t cutColumn = 0;
  bool inRun = false;
  int lineNumber = 0;
  for (std::string_view line : split(text, "\n")) {
    ++lineNumber;
    const std::string_view trimmed = trimSpace(line);
    // Only the right side is trimmed for output: the indentation must stay, since the cut column
    // counts from the start of the line.
    const std::string_view rightTrimmed = trimRightChars(line, "\n \r\t");

    // Comment and include markers count only outside a run; within one, such a line is
    // continuation text.
    if (!inRun && (trimmed.starts_with('#') || trimmed.starts_with("//"))) continue;
    if (!inRun && trimmed.starts_with('%')) {
      if (Error err = appendInclude(out, rightTrimmed, fileName, lineNumber, depth)) return {{}, err};
      continue;
    }
    if (isContinued(trimmed)) {
      std::string_view piece = rightTrimmed;
      // The blank goes with the backslash, so a separating blank must come from the next line.
      // After "cmd": "echo with cut column 8, a line of nine blanks and hello" adds one blank and
      // hello".
      if (piece.ends_with(" \\")) piece.remove_suffix(2);
      if (!inRun) {
        cutColumn = cutColumnOf(piece);
        inRun = true;
      } else {
        // This check must come first, because remove_prefix past the end of the view is undefined
        // behaviour.
        if (piece.size() < cutColumn) return {{}, shortLineError(lineNumber, fileName, cutColumn)};
        piece.remove_prefix(cutColumn);
      }
      if (Error err = checkJsonError(out.text, piece, fileName, lineNumber)) return {{}, err};
      appendPiece(out, piece, line, lineNumber);
      continue;
    }
    if (!inRun) {
      if (Error err = checkJsonError(out.text, rightTrimmed, fileName, lineNumber)) return {{}, err};
      appendPiece(out, rightTrimmed, line, lineNumber);
      continue;
    }
    if (rightTrimmed.size() < cutColumn) return {{}, shortLineError(lineNumber, fileName, cutColumn)};
    // The first line without the backslash still belongs to the run: it is cut like the others and
    // then closes it.
    appendPiece(out, rightTrimmed.substr(cutColumn), line, lineNumber);
    inRun = false;
  }
  return {std::move(out), {}};
}

}  // namespace

// File 0 is the top file, so pieces from included files must come in through append. An empty
// piece covers no byte and gets no segment.
void SourceMap::add(size_t length, int line, size_t column) {
  if (length == 0) return;
  segments_.push_back({size_, 0, line, column});
  size_ += length;
}

// With one file and 10 bytes already here, an inner segment at offset 4 of file 0 becomes offset
// 14 of file 1. size_ grows only after the loop, which needs the old value.
void SourceMap::append(const SourceMap& inner) {
  const size_t firstFile = files_.size();
  files_.insert(files_.end(), inner.files_.begin(), inner.files_.end());
  for (SourceSegment segment : inner.segments_) {
    segment.offset += size_;
    segment.file += firstFile;
    segments_.push_back(segment);
  }
  size_ += inner.size_;
}

std::string SourceMap::where(size_t offset) const {
  if (offset >= size_ || segments_.empty()) return "end of file " + (files_.empty() ? std::string() : files_.front());
  // The last segment that starts at or before offset holds it: segments leave no gaps.
  auto next = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](size_t at, const SourceSegment& s) { return at < s.offset; });
  // The first segment starts at 0, so next is never begin() and the step back is valid. With
  // segments at 0 and 10, offset 12 falls in the second, two columns after its start.
  const SourceSegment& s = *(next - 1);
  return Sprintf("line %d, column %d of file %s", s.line, s.column + (offset - s.offset), files_[s.file]);
}

Result<PreprocessedJson> PreprocessJsonMapped(std::string_view text, const std::string& fileName) {
  return preprocess(text, fileName, 0);
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName) {
  auto mapped = preprocess(text, fileName, 0);
  return {std::move(mapped.value.text), std::move(mapped.error)};
}

// A quick test of neighbouring characters, not a parser: only a line's first character is looked
// at, and lines starting with anything but a delimiter, quote, comma or colon pass. An empty
// previous text is accepted for all of these except the colon, which must follow a quote.
Error checkJsonError(std::string_view previous, std::string_view line, const std::string& fileName, int lineNumber) {
  const std::string_view t = trimSpace(line);
  if (t.empty()) return {};
  const std::string_view p = trimSpace(previous);
  const char last = p.empty() ? '\0' : p.back();
  const bool boolean = endsInBoolean(p);
  auto fail = [&](const char* format) { return Error::fromText(Sprintf(format, lineNumber, fileName)); };

  switch (t.front()) {
    case '{':
    case '[':
      if (p.empty() || last == ',' || last == ':' || last == '[') return {};
      return fail("Invalid left delimiter ({[) in line %d of file %s");
    case '}':
    case ']':
      if (p.empty() || isDigit(last) || last == '"' || last == '[' || last == ']' || last == '{' || last == '}' ||
          boolean) {
        return {};
      }
      return fail("Invalid right delimiter (}]) in line %d of file %s");
    case '"':
      if (p.empty() || last == ',' || last == ':' || last == '[' || last == '{') return {};
      return fail("Invalid quotatine mark (\") in line %d of file %s");
    case ',':
      if (p.empty() || isDigit(last) || last == '"' || last == ']' || last == '}' || boolean) return {};
      return fail("Invalid comma (,) in line %d of file %s");
    case ':':
      if (last == '"') return {};
      return fail("Invalid colon (:) in line %d of file %s");
    default:
      return {};
  }
}

}  // namespace qm
