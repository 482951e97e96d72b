// The extended-JSON preprocessor: comments, includes, continued lines and the delimiter check.
#include "common/preprocess.h"

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace qm {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string output;  // expected output when error is empty
  std::string error;
};

// Lines are joined with nothing in between once their trailing blanks are cut, while leading
// blanks stay; hence "1" and "2" on two lines become 12. A line after a continued one loses its
// first columns instead, up to the cut column set by the line that began the run.
TEST(Preprocess, SingleFileTable) {
  // As wide as the cut in the "custom" case: four blanks, "custom" with its quotes (8), the colon,
  // a blank and the third quote make 15 columns. The continuation therefore starts right at
  // "maxversion", and the blank before the backslash goes as well.
  const std::string run15(15, ' ');
  const TextCase cases[] = {
      {"empty text", "", "", ""},
      {"comments dropped, later # kept", "# head\n{\n   // note\n\t# tab\n \"a\": \"x # y // z\"\n}",
       "{ \"a\": \"x # y // z\"}", ""},
      {"crlf endings", "{\r\n \"a\": 1,\r\n \"b\": true\r\n}\r\n", "{ \"a\": 1, \"b\": true}", ""},
      {"trailing blanks and tabs cut", "[ \t\n 1 \t \n] \t", "[ 1]", ""},
      {"digits join across lines", "[1\n2]", "[12]", ""},
      {"cut column after third quote",
       "{\n    \"custom\": \"minversion: tls1.2; \\\n" + run15 + "maxversion: tls1.3\"\n}",
       "{    \"custom\": \"minversion: tls1.2;maxversion: tls1.3\"}", ""},
      {"three-line run", "{\n \"k\": \"a \\\n       b \\\n       c\"\n}", "{ \"k\": \"abc\"}", ""},
      {"comment and include text inside a run", "[\n \"k\": \"a \\\n       # x \\\n       %y\"\n]",
       "[ \"k\": \"a# x%y\"]", ""},
      {"run without quotes cuts past the end", "[ \\\n  1]", "[1]", ""},
      {"value ending in a backslash cuts after the first quote", "{\n \"k\": \"x\\ \\\n  y\"\n}",
       "{ \"k\": \"x\\y\"}", ""},
      {"booleans end values in any case", "[\n true\n,\nTRUE\n,\n False\n]", "[ true,TRUE, False]", ""},
      {"colon after a quote", "{\n \"a\"\n : 1\n}", "{ \"a\" : 1}", ""},
      {"brace as first content", "   \n{\n}", "{}", ""},
      {"short continued line", "{\n \"k\": \"a \\\n\n}", "",
       "Continued line 3 of file f.json is shorter than its cut column 7"},
      {"left delimiter", "{\n \"a\": 1\n {\n}", "", "Invalid left delimiter ({[) in line 3 of file f.json"},
      {"left delimiter after a brace", "{\n{", "", "Invalid left delimiter ({[) in line 2 of file f.json"},
      {"right delimiter after null", "{\n \"a\": null\n}", "",
       "Invalid right delimiter (}]) in line 3 of file f.json"},
      {"right delimiter: a bare true is too short", "true\n]", "",
       "Invalid right delimiter (}]) in line 2 of file f.json"},
      {"missing comma", "{\n \"a\": 1\n \"b\": 2\n}", "", "Invalid quotatine mark (\") in line 3 of file f.json"},
      {"comma after null", "[\n null\n ,1]", "", "Invalid comma (,) in line 3 of file f.json"},
      {"colon first", "\n: 1", "", "Invalid colon (:) in line 2 of file f.json"},
      {"checked piece of a continued line", "{\n \"a\": 1\n \"k\": \"x \\\n      y\"\n}", "",
       "Invalid quotatine mark (\") in line 3 of file f.json"},
  };
  for (const auto& c : cases) {
    auto got = PreprocessJson(c.text, "f.json");
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.text();
      EXPECT_EQ(got.value, c.output) << c.name;
    } else {
      EXPECT_EQ(got.error.text(), c.error) << c.name;
      // A failure must not hand back the part processed before it.
      EXPECT_EQ(got.value, "") << c.name;
    }
  }
}

// The arguments are the text so far, the next piece, and the file name and line number used in the
// message. Only the last non-blank byte before the piece matters in the final case, where blanks
// and a newline follow the quote.
TEST(Preprocess, CheckJsonErrorIgnoresBlankLinesAndOtherBytes) {
  // A comma or right delimiter after null is an error in the table above, so this text shows that
  // a blank piece, and "x" below, are passed over for what they are.
  EXPECT_FALSE(checkJsonError("{ \"a\": null", "   ", "f", 1));
  EXPECT_FALSE(checkJsonError("{ \"a\": null", "x", "f", 1));
  // With nothing before it, a right delimiter or a comma is let through, but a colon is not.
  EXPECT_FALSE(checkJsonError("", "]", "f", 1));
  EXPECT_FALSE(checkJsonError("", ",", "f", 1));
  EXPECT_EQ(checkJsonError("", ":", "f", 7).text(), "Invalid colon (:) in line 7 of file f");
  EXPECT_FALSE(checkJsonError("[1, \"x\"  \n", "]", "f", 1));
}

class PreprocessIncludes : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

TEST_F(PreprocessIncludes, ResolvedAgainstTheIncludingFile) {
  dir.write("conf.d", " \"a\": 1,\n");
  // The file name itself begins with a blank: "% extra.json" below takes everything after the
  // percent sign as the name, apart from trailing blanks.
  dir.write(" extra.json", " \"b\": 2,\n");
  dir.write("sub/c.json", "%d.json\n");  // relative to sub/, not to the main file
  dir.write("sub/d.json", " \"c\": 3,\n");
  dir.write("abs.json", " \"d\": 4\n");
  // Covers blanks and a tab before the percent sign, slashes and a blank after the name, and an
  // absolute path.
  const std::string text = "{\n  %conf.d//\n% extra.json\n\t%sub/c.json \n%" + (dir / "abs.json") + "\n}";
  // The text is passed in directly; the path serves to find the folder that relative includes
  // start from.
  auto got = PreprocessJson(text, dir.write("main.json", text));
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.value, "{ \"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4}");
}

// The comma missing between 1 and "b" would be an error within one file, but goes unreported where
// an included file begins.
TEST_F(PreprocessIncludes, NoCheckWhereTheIncludedTextJoins) {
  dir.write("sub.json", " \"b\": 2");
  auto got = PreprocessJson("{\n \"a\": 1\n%sub.json\n}", dir / "main.json");
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.value, "{ \"a\": 1 \"b\": 2}");
}

TEST_F(PreprocessIncludes, Errors) {
  dir.mkdir("conf.d");
  dir.write("bad.json", "\n\"a\": 1\n\"b\": 2");
  dir.write("self.json", "%self.json");
  dir.write("loop-a.json", "%loop-b.json");
  // The two files alternate: odd depths open loop-a.json and even ones loop-b.json. Depth 32 is
  // therefore loop-b.json, and its include, which would be the 33rd, is the one reported.
  dir.write("loop-b.json", "%loop-a.json");
  struct {
    std::string line;
    std::string error;
    // Set just for the missing file; a folder in place of a file is a different kind of error.
    bool notFound;
  } cases[] = {
      {"%conf.d/", dir / "conf.d isn't a file", false},
      {"%missing.json", "stat " + (dir / "missing.json") + ": No such file or directory", true},
      {"%bad.json", "Invalid quotatine mark (\") in line 3 of file " + (dir / "bad.json"), false},
      {"%self.json", "Include depth exceeds 32 in line 1 of file " + (dir / "self.json"), false},
      {"%loop-a.json", "Include depth exceeds 32 in line 1 of file " + (dir / "loop-b.json"), false},
  };
  for (const auto& c : cases) {
    auto got = PreprocessJson("{\n" + c.line + "\n}", dir / "main.json");
    EXPECT_EQ(got.error.text(), c.error) << c.line;
    EXPECT_EQ(got.error.notFound(), c.notFound) << c.line;
    EXPECT_EQ(got.value, "") << c.line;
  }
}

}  // namespace
}  // namespace qm
