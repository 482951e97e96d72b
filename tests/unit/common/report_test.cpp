// The reporter's exact bytes in both forms, and its exit path.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/report.h"
#include "support/redirect.h"

namespace qm {
namespace {

using test::captureStderr;

TEST(Report, MonochromeLines) {
  struct Case {
    int code;
    const char* label;
  } cases[] = {{0, "SUCCESS: "}, {-1, "WARNING: "}, {3, "WARNING: "}};
  for (const auto& c : cases) {
    EXPECT_EQ(captureStderr([&] { OutputError(false, c.code, true, "Tunnel %s on %d", "<a>", 7); }),
              std::string(c.label) + "Tunnel <a> on 7\n");
  }
}

TEST(Report, ColourLineRecoloursOnlyThePlaceholders) {
  std::string line = captureStderr([] { OutputError(false, -1, false, "%s and %s at %d, %x", "a", "b", 9, 255); });
  EXPECT_EQ(line,
            "\033[38;5;166;1mWARNING: \033[0;38;5;208m"
            "\033[38;5;32ma\033[38;5;208m and \033[38;5;32mb\033[38;5;208m at \033[38;5;36m9\033[38;5;208m, ff"
            "\033[0m\n");
}

TEST(Report, CheckErrorAppendsErrorLineLiterally) {
  Error err = Error::fromText("100%s %d done");
  std::string mono;
  bool reported = false;
  mono = captureStderr([&] { reported = CheckError(err, false, -1, true, "Failed to start tunnel: %s.", "<t>"); });
  EXPECT_TRUE(reported);
  EXPECT_EQ(mono, "WARNING: Failed to start tunnel: <t>.\n         Error: 100%s %d done.\n");

  std::string colour = captureStderr([&] { CheckError(err, false, 0, false, "ok"); });
  EXPECT_EQ(colour,
            "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mok\033[0m\n         \033[38;5;1;1mError: \033[0m"
            "\033[38;5;196m100%s %d done\033[38;5;196m.\033[0m\n");
}

TEST(Report, CheckErrorWithoutErrorPrintsNothingEvenWhenFatal) {
  bool reported = true;
  EXPECT_EQ(captureStderr([&] { reported = CheckError(Error(), true, 4, true, "x"); }), "");
  EXPECT_FALSE(reported);
}

TEST(ReportDeathTest, FatalWritesNewlineOnStdoutAndExitsWithCode) {
  EXPECT_EXIT(
      {
        std::fputs("buffered", stdout);
        OutputError(true, 4, true, "No tunnels were activated.");
      },
      testing::ExitedWithCode(4), "ABORTED: No tunnels were activated.");
  EXPECT_EXIT(OutputError(true, 0, true, "done"), testing::ExitedWithCode(0), "SUCCESS: done");
}

}  // namespace
}  // namespace qm
