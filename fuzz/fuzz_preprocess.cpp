// Fuzz target: the extended-JSON preprocessor over a main file and three files it may include,
// all written into a scratch folder that include names cannot leave; every produced byte must be
// the byte its source map names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/preprocess.h"
#include "common/strings.h"
#include "fuzz_input.h"

namespace {

constexpr const char* kNames[] = {"main.json", "a.json", "b.json", "c.json"};
// Included files are read again at every include line; a few lines keep a run short.
constexpr int kMaxIncludeLines = 8;

struct Scratch {
  std::string dir;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    std::filesystem::create_directory(dir + "/conf.d");  // an include of a directory
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

// Include names stay inside the scratch folder: no absolute names, no "..". Counts the
// include lines into `includes`.
bool confined(const std::string& text, int& includes) {
  for (std::string_view line : qm::split(text, "\n")) {
    std::string_view t = qm::trimSpace(line);
    if (!t.starts_with('%')) continue;
    ++includes;
    std::string_view name = t.substr(1);
    if (name.starts_with('/') || name.find("..") != std::string_view::npos) return false;
  }
  return true;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

// Each segment's bytes are those of its line in the file as it is on disk.
void checkSourceMap(const qm::PreprocessedJson& out) {
  const auto& map = out.map;
  if (map.size() != out.text.size()) std::abort();
  if (!map.where(out.text.size()).starts_with("end of file ")) std::abort();
  std::map<std::string, std::string> sources;
  const auto& segments = map.segments();
  for (size_t i = 0; i < segments.size(); ++i) {
    const qm::SourceSegment& s = segments[i];
    const size_t end = i + 1 < segments.size() ? segments[i + 1].offset : out.text.size();
    if (s.offset >= end || s.file >= map.files().size() || s.line < 1 || s.column < 1) std::abort();
    const std::string& name = map.files()[s.file];
    auto source = sources.find(name);
    if (source == sources.end()) {
      auto read = qm::readWholeFile(name);
      if (read.error) std::abort();
      source = sources.emplace(name, std::move(read.value)).first;
    }
    const auto lines = qm::split(source->second, "\n");
    if (static_cast<size_t>(s.line) > lines.size()) std::abort();
    const std::string_view line = lines[s.line - 1];
    if (s.column - 1 > line.size()) std::abort();
    if (line.substr(s.column - 1, end - s.offset) != std::string_view(out.text).substr(s.offset, end - s.offset)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto files = qm::fuzz::splitInput(data, size, 4);
  int includes = 0;
  for (const auto& text : files) {
    if (!confined(text, includes)) return 0;
  }
  if (includes > kMaxIncludeLines) return 0;
  const std::string& dir = scratch().dir;
  for (size_t i = 0; i < files.size(); ++i) writeFile(dir + "/" + kNames[i], files[i]);

  const std::string mainPath = dir + "/main.json";
  auto first = qm::PreprocessJsonMapped(files[0], mainPath);
  // Nothing of the output comes with an error.
  if (first.error && (!first.value.text.empty() || !first.value.map.segments().empty())) std::abort();
  if (first.error && first.error.text().empty()) std::abort();
  // Without include lines the output is made of pieces of the input lines.
  if (includes == 0 && !first.error && first.value.text.size() > files[0].size()) std::abort();
  if (!first.error) checkSourceMap(first.value);
  auto second = qm::PreprocessJson(files[0], mainPath);
  if (second.value != first.value.text || second.error.text() != first.error.text()) std::abort();
  return 0;
}
