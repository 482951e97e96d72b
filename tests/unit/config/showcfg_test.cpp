// The configuration display's own failures: each comes back with code 3 and its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/showcfg.h"
#include "support/scratch.h"

namespace qm {
namespace {

class ShowConfigFailure : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }
  std::string writeConfig(const std::string& text) {
    return scratch_.write("c.json", text);
  }
  // Under /tmp itself: the first case's message is matched with that path.
  test::ScratchDir scratch_{"qm-showcfg", "/tmp"};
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

  // A syntax error is named at its line of the file, past the comment and the continued line.
  configFile = writeConfig("{\n# note\n\"user\": \"a \\\n         b\",\n\"tunnels\": [1,]\n}\n");
  EXPECT_EXIT(showConfig(configFile), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to parse configuration file: /tmp/qm-showcfg-[^/]*/c\\.json\\.\n"
              "         Error: parse error at line 5, column 15 of file /tmp/qm-showcfg-[^/]*/c\\.json: syntax error "
              "while parsing value - unexpected '\\]'; expected '\\[', '\\{', or a literal\\.\n$");
}

}  // namespace
}  // namespace qm
