// The extended-JSON preprocessor: comments, includes, continued lines and the delimiter check.
#include "common/preprocess.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/strings.h"

#include "support/scratch.h"

namespace qm {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string output;  // expected output when error is empty
  std::string error;
};

TEST(Preprocess, SingleFileTable) {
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
      EXPECT_EQ(got.value, "") << c.name;
    }
  }
}

TEST(Preprocess, CheckJsonErrorIgnoresBlankLinesAndOtherBytes) {
  EXPECT_FALSE(checkJsonError("{ \"a\": null", "   ", "f", 1));
  EXPECT_FALSE(checkJsonError("{ \"a\": null", "x", "f", 1));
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
  dir.write(" extra.json", " \"b\": 2,\n");
  dir.write("sub/c.json", "%d.json\n");  // relative to sub/, not to the main file
  dir.write("sub/d.json", " \"c\": 3,\n");
  dir.write("abs.json", " \"d\": 4\n");
  const std::string text = "{\n  %conf.d//\n% extra.json\n\t%sub/c.json \n%" + (dir / "abs.json") + "\n}";
  auto got = PreprocessJson(text, dir.write("main.json", text));
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.value, "{ \"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4}");
}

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
  dir.write("loop-b.json", "%loop-a.json");
  struct {
    std::string line;
    std::string error;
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

// Every produced byte must be the byte its segment names in the file as written.
void expectMapMatchesSources(const PreprocessedJson& got, const std::map<std::string, std::string>& sources) {
  const auto& segments = got.map.segments();
  ASSERT_EQ(got.map.size(), got.text.size());
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().offset, 0u);
  for (size_t i = 0; i < segments.size(); ++i) {
    const SourceSegment& s = segments[i];
    const size_t end = i + 1 < segments.size() ? segments[i + 1].offset : got.text.size();
    ASSERT_LT(s.offset, end) << "segment " << i << " is empty or out of order";
    ASSERT_LT(s.file, got.map.files().size());
    const auto source = sources.find(got.map.files()[s.file]);
    ASSERT_NE(source, sources.end()) << got.map.files()[s.file];
    const auto lines = split(source->second, "\n");
    ASSERT_GE(s.line, 1);
    ASSERT_LE(static_cast<size_t>(s.line), lines.size());
    const std::string_view line = lines[s.line - 1];
    ASSERT_GE(s.column, 1u);
    EXPECT_EQ(line.substr(s.column - 1, end - s.offset), std::string_view(got.text).substr(s.offset, end - s.offset))
        << "segment " << i << " at line " << s.line << ", column " << s.column;
  }
}

TEST_F(PreprocessIncludes, SourceMapNamesWhereEachByteWasWritten) {
  const std::string run(8, ' ');  // the cut column of the "a" run
  const std::string inner = "// inner\r\n \"b\": \"x \\\n" + std::string(7, ' ') + "y\",\r\n\t\"c\": 3,\n";
  const std::string nested = "# only a comment and a member\n  \"d\": 4,\n";
  const std::string top = "{\n# top\n  \"a\": \"one \\\n" + run + "two \\\n" + run + "three\",\n%inner.json\n" +
                          "%sub/nested.json\n  \"e\": 5\n}";
  const std::string innerPath = dir.write("inner.json", inner);
  const std::string nestedPath = dir.write("sub/nested.json", nested);
  const std::string topPath = dir.write("main.json", top);
  auto got = PreprocessJsonMapped(top, topPath);
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.value.text, "{  \"a\": \"onetwothree\", \"b\": \"xy\",\t\"c\": 3,  \"d\": 4,  \"e\": 5}");
  EXPECT_EQ(got.value.map.files(), (std::vector<std::string>{topPath, innerPath, nestedPath}));
  expectMapMatchesSources(got.value, {{topPath, top}, {innerPath, inner}, {nestedPath, nested}});

  const std::string& text = got.value.text;
  struct {
    size_t offset;
    std::string where;
  } places[] = {
      {0, "line 1, column 1 of file " + topPath},
      {text.find("one"), "line 3, column 9 of file " + topPath},
      {text.find("two"), "line 4, column 9 of file " + topPath},
      {text.find("three\""), "line 5, column 9 of file " + topPath},
      {text.find("\"b\""), "line 2, column 2 of file " + innerPath},
      {text.find("y\""), "line 3, column 8 of file " + innerPath},
      {text.find("\"c\"") + 4, "line 4, column 6 of file " + innerPath},
      {text.find("4,"), "line 2, column 8 of file " + nestedPath},
      {text.find("\"e\""), "line 8, column 3 of file " + topPath},
      {text.size() - 1, "line 9, column 1 of file " + topPath},
      {text.size(), "end of file " + topPath},
      {text.size() + 5, "end of file " + topPath},
  };
  for (const auto& p : places) EXPECT_EQ(got.value.map.where(p.offset), p.where) << p.offset;
}

TEST(Preprocess, SourceMapOfATextWithoutContentHasOnlyItsEnd) {
  for (const char* text : {"", "# comment\n// another\n", "\n\n \t \r\n"}) {
    auto got = PreprocessJsonMapped(text, "f.json");
    ASSERT_FALSE(got.error) << text;
    EXPECT_EQ(got.value.text, "") << text;
    EXPECT_TRUE(got.value.map.segments().empty()) << text;
    EXPECT_EQ(got.value.map.where(0), "end of file f.json") << text;
  }
}

TEST(Preprocess, TextAloneMatchesTheMappedForm) {
  const std::string text = "{\n # c\n \"k\": \"a \\\n       b\"\n}";
  auto plain = PreprocessJson(text, "f.json");
  auto mapped = PreprocessJsonMapped(text, "f.json");
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.value, mapped.value.text);
  auto bad = PreprocessJsonMapped("{\n\"a\": 1\n\"b\": 2\n}", "f.json");
  EXPECT_EQ(bad.error.text(), "Invalid quotatine mark (\") in line 3 of file f.json");
  EXPECT_EQ(bad.value.text, "");
}

}  // namespace
}  // namespace qm
