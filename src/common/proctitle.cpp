// The process title: the kernel shows the bytes of the original argument area (and, once its
// last byte is no longer a NUL, the environment area after it up to the first NUL) as the
// command line, so a title is written over both, with the environment moved out of the way.
#include "common/proctitle.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qm {
namespace {

struct TitleArea {
  char* begin = nullptr;  // argument zero
  char* end = nullptr;    // one past the last byte of the contiguous strings
  std::vector<std::string> environment;  // the moved strings
  std::vector<char*> pointers;           // what environ points at now, null-terminated

  // Exit handlers that run after this one may still read the environment.
  ~TitleArea() {
    if (begin != nullptr) environ = nullptr;
  }
};

TitleArea& area() {
  static TitleArea title;
  return title;
}

// The end of the strings that lie one after another from `end` on.
char* contiguousEnd(char* end, char* const* strings, size_t count) {
  for (size_t i = 0; i < count && strings[i] == end; ++i) end = strings[i] + std::strlen(strings[i]) + 1;
  return end;
}

}  // namespace

void initProcTitle(int argc, char** argv) {
  TitleArea& title = area();
  if (title.begin != nullptr || argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  char* end = contiguousEnd(argv[0], argv, static_cast<size_t>(argc));
  size_t entries = 0;
  while (environ != nullptr && environ[entries] != nullptr) ++entries;
  end = contiguousEnd(end, environ, entries);
  title.environment.assign(environ, environ + entries);
  for (std::string& entry : title.environment) title.pointers.push_back(entry.data());
  title.pointers.push_back(nullptr);
  environ = title.pointers.data();
  title.begin = argv[0];
  title.end = end;
}

void setProcTitle(std::string_view text) {
  TitleArea& title = area();
  if (title.begin == nullptr) return;
  const auto room = static_cast<size_t>(title.end - title.begin);
  const size_t used = std::min(text.size(), room - 1);  // a NUL ends the title
  std::memcpy(title.begin, text.data(), used);
  std::memset(title.begin + used, 0, room - used);
}

}  // namespace qm
