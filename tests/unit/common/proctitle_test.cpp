// The process title over a command line and environment laid out as the kernel lays them out:
// the title takes the whole space, the environment survives elsewhere, nothing past the space
// is written.
#include "common/proctitle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "support/child.h"

namespace qm {
namespace {

// "prog\0-x\0A=one\0B=two\0" followed by a guard byte; argv and environ point into it.
struct Layout {
  char area[32];
  char* argv[3];
  char* env[3];
  size_t used = 0;  // the bytes of the strings

  Layout() {
    std::memset(area, '#', sizeof area);
    const char* strings[] = {"prog", "-x", "A=one", "B=two"};
    char* at = area;
    char* starts[4];
    for (int i = 0; i < 4; ++i) {
      starts[i] = at;
      std::memcpy(at, strings[i], std::strlen(strings[i]) + 1);
      at += std::strlen(strings[i]) + 1;
    }
    used = static_cast<size_t>(at - area);
    argv[0] = starts[0], argv[1] = starts[1], argv[2] = nullptr;
    env[0] = starts[2], env[1] = starts[3], env[2] = nullptr;
  }
};

// Each case in a child of its own: the title's space is taken once per process.
int titleCase(const std::string& title, const std::string& shown) {
  Layout layout;
  environ = layout.env;
  initProcTitle(2, layout.argv);
  setProcTitle("an earlier, longer title than the next");
  setProcTitle(title);
  if (std::string(layout.area, shown.size()) != shown) return 1;
  for (size_t i = shown.size(); i < layout.used; ++i) {
    if (layout.area[i] != '\0') return 2;  // the rest of the space is cleared
  }
  if (layout.area[layout.used] != '#') return 3;  // nothing past it
  const char* a = std::getenv("A");
  const char* b = std::getenv("B");
  if (a == nullptr || b == nullptr || std::string(a) != "one" || std::string(b) != "two") return 4;
  if (::setenv("C", "three", 1) != 0 || std::string(std::getenv("C")) != "three" || ::unsetenv("A") != 0) return 5;
  if (std::getenv("A") != nullptr || std::string(std::getenv("B")) != "two") return 6;
  return 0;
}

TEST(ProcTitle, TakesTheArgumentsAndEnvironmentSpaceAndMovesTheEnvironment) {
  // The space is 20 bytes: 19 of title and its NUL.
  const struct {
    std::string title, shown;
  } cases[] = {
      {"quillmoor: w 1", "quillmoor: w 1"},
      {"quillmoor: daemon /a/long/path.json", "quillmoor: daemon /"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto status = test::runInChild([&] { return titleCase(c.title, c.shown); }, std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

TEST(ProcTitle, WithoutItsSpaceNothingIsWritten) {
  const auto status = test::runInChild(
      [] {
        Layout layout;
        environ = layout.env;
        setProcTitle("never shown");  // no initProcTitle
        initProcTitle(0, layout.argv);
        setProcTitle("never shown");
        return std::string(layout.area, 5) == std::string("prog\0", 5) && environ == layout.env ? 0 : 1;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace qm
