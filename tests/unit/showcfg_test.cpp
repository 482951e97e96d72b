// The configuration display's own failures: each comes back with code 3 and its message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/showcfg.h"

namespace qm {
namespace {

class ShowConfigFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-showcfg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove((dir_ + "/c.json").c_str());
    rmdir(dir_.c_str());
  }
  std::string writeConfig(const std::string& text) {
    const std::string path = dir_ + "/c.json";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
  }
  std::string dir_;
};

// The display of path must fail; the failure is reported as the mode would report it.
[[noreturn]] void showConfig(const std::string& path) {
  auto shown = renderConfig(path, DisplaySettings{true, false});
  if (!shown.failure) std::_Exit(99);
  Reporter(true).fatal(*shown.failure);
}

// Discovery reads the file first, so these arise when it changes in between; the display still
// stops with code 3 and writes nothing of its own.
TEST_F(ShowConfigFailure, EachReadingStepStopsWithCode3) {
  std::string configFile = dir_ + "/missing.json";
  EXPECT_EXIT(showConfig(configFile), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to read configuration file: /tmp/qm-showcfg-[^/]*/missing\\.json\\.\n"
              "         Error: open .*missing\\.json: No such file or directory\\.\n$");

  configFile = writeConfig("{\n\"user\": \"a\"\n\"group\": \"b\"\n}\n");
  EXPECT_EXIT(showConfig(configFile), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to preprocess configuration file: .*c\\.json\\.\n         Error: Invalid quotatine");

  configFile = writeConfig("{\n\"tunnels\": 5\n}\n");
  EXPECT_EXIT(showConfig(configFile), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to parse configuration file: .*c\\.json\\.\n         Error: ");
}

}  // namespace
}  // namespace qm
