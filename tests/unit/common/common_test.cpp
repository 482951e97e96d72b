// Shared text, path, format and build-number helpers.
#include <gtest/gtest.h>

#include "common/build.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace qm {
namespace {

TEST(Strings, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
  // The literals are split because a hex escape takes every hex digit that follows: "\xA0a" would
  // be one escape, not a no-break space and an "a". The tail is the three-byte ideographic space.
  EXPECT_EQ(trimSpace("\xC2\xA0" "a" "\xE3\x80\x80"), "a");
  EXPECT_EQ(trimSpace("\xE2\x80\x83"), "");
  EXPECT_EQ(trimSpace("\xC3\xA9"), "\xC3\xA9");  // é is no space
}

TEST(Strings, SplitWithLimit) {
  // The limit counts pieces, so the last piece keeps its separator.
  EXPECT_EQ(split("a:b:c", ":", 2), (std::vector<std::string_view>{"a", "b:c"}));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  // Empty input gives one empty piece, not an empty list.
  EXPECT_EQ(split("", ","), (std::vector<std::string_view>{""}));
}

TEST(Paths, CleanJoinDir) {
  // "a//b/./c/.." drops the empty and "." parts, then ".." takes back c. Above the root ".."
  // vanishes, but at the start of a relative path it must stay.
  struct {
    const char* in;
    const char* clean;
  } cases[] = {{"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../../x", "../../x"},
               {"/tmp/../home/u", "/home/u"}, {"a/", "a"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(joinPath("/srv/conf", "server.pem"), "/srv/conf/server.pem");
  // The joined path is cleaned too: /srv/conf/../x becomes /srv/x.
  EXPECT_EQ(joinPath("/srv/conf/", "../x"), "/srv/x");
  EXPECT_EQ(dirName("quillmoor.json"), ".");
  EXPECT_EQ(dirName("/etc/quillmoor/config.json"), "/etc/quillmoor");
  EXPECT_EQ(dirName("/x"), "/");
  auto abs = absPath("rel/file");
  ASSERT_FALSE(abs.error);
  EXPECT_EQ(abs.value.front(), '/');
}

TEST(Format, ConversionsAndMismatches) {
  EXPECT_EQ(Sprintf("<%s:%d -> %s:%d>", "::", 443, "127.0.0.1", 80), "<:::443 -> 127.0.0.1:80>");
  EXPECT_EQ(Sprintf("%v %v %5d|%-3s|%%", "t", 7, 42, "a"), "t 7    42|a  |%");
  EXPECT_EQ(Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
}

TEST(Build, MarkersRaiseButNeverLower) {
  EXPECT_EQ(AtoiDef("-12", 0), -12);
  EXPECT_EQ(AtoiDef("12a", 5), 5);
  EXPECT_EQ(AtoiDef("", 5), 5);
  // Twenty digits overflow 64 bits and give the default, not a clamped value.
  EXPECT_EQ(AtoiDef("99999999999999999999", 5), 5);
  // The build number outlives each call, so order matters: 5502 is set, two unreadable markers and
  // the lower 17 change nothing, then 6137 raises it.
  GetBuild("$Rev: 5502 $");
  GetBuild("$Rev: abc $");
  GetBuild("no colon");
  GetBuild("$Rev: 17 $");
  EXPECT_EQ(buildNumber(), 5502);
  GetBuild("$Rev: 6137 $");
  EXPECT_EQ(buildNumber(), 6137);
}

}  // namespace
}  // namespace qm
