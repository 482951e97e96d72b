// Fuzz target: the option parser over arbitrary argument lists (NUL-separated).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

// Cuts the input at NUL bytes into arguments behind a fixed program name and parses them; empty
// input still gives one empty argument.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"quillmoor"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  // Pointers are collected once args has stopped growing, since a reallocation could invalidate
  // them.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  qm::parseOptions(static_cast<int>(argv.size()), argv.data());
  return 0;
}
