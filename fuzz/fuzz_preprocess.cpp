// Fuzz target: the extended-JSON preprocessor over a main file and three files it may include,
// all written into a scratch folder that include names cannot leave.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  auto first = qm::PreprocessJson(files[0], mainPath);
  if (first.error && !first.value.empty()) std::abort();  // nothing of the output comes with an error
  if (first.error && first.error.text().empty()) std::abort();
  // Without include lines the output is made of pieces of the input lines.
  if (includes == 0 && !first.error && first.value.size() > files[0].size()) std::abort();
  auto second = qm::PreprocessJson(files[0], mainPath);
  if (second.value != first.value || second.error.text() != first.error.text()) std::abort();
  return 0;
}
