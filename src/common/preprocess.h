// Extended JSON: whole-line comments, include lines and continued lines become plain JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm {

// A run of produced bytes copied from one source line: from `offset` on, up to the next
// segment, the produced text is line `line` of files[file] from byte column `column` on.
struct SourceSegment {
  size_t offset = 0;
  size_t file = 0;
  int line = 0;
  size_t column = 0;  // 1-based, in bytes
};

// Where each byte of a preprocessed text came from, so that a fault found in the joined text
// can be named in the file and line the user wrote.
class SourceMap {
 public:
  SourceMap() = default;
  explicit SourceMap(std::string fileName) { files_.push_back(std::move(fileName)); }

  // Records that the next `length` produced bytes come from a line of the top file.
  void add(size_t length, int line, size_t column);
  // Records an included text's map, its offsets shifted to follow what is there.
  void append(const SourceMap& inner);

  // "line 7, column 3 of file PATH" for a produced byte, "end of file PATH" (the top file) for
  // an offset at or past the end of the produced text.
  std::string where(size_t offset) const;

  const std::vector<std::string>& files() const { return files_; }  // files()[0] is the top file
  const std::vector<SourceSegment>& segments() const { return segments_; }
  size_t size() const { return size_; }  // of the produced text

 private:
  std::vector<std::string> files_;
  std::vector<SourceSegment> segments_;
  size_t size_ = 0;
};

struct PreprocessedJson {
  std::string text;
  SourceMap map;
};

// The plain JSON text with its source map, or an empty text and the first error met. fileName
// is the path by which the text was read: includes resolve against its directory and messages
// name it.
Result<PreprocessedJson> PreprocessJsonMapped(std::string_view text, const std::string& fileName);

// The plain JSON text alone.
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName);

// Checks the first character of line against the last of the text produced so far.
Error checkJsonError(std::string_view previous, std::string_view line, const std::string& fileName, int lineNumber);

}  // namespace qm
