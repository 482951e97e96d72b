// Reading a configuration file: JSON syntax errors are named where they stand in the file as
// written, through comment lines, continued lines and include lines.
#include "config/configfile.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch.h"

namespace qm {
namespace {

using namespace std::string_literals;

// Lines that change the joined text's offsets: a comment, a run of continued lines (cut at
// column 13) and another comment. Four lines, no newline missing.
const std::string kPrelude = "// first comment\n  \"group\": \"wheel \\\n" + std::string(12, ' ') + "\",\n# second\n";

struct FaultCase {
  const char* name;
  std::string lines;  // members that hold the fault, after the prelude
  int line;           // of the fault, counted from the first of those lines; 0 for the end of the text
  int column;
  std::string description;
};

// The fault lines follow the prelude; the closing brace comes on a line of its own unless the
// case is about the text ending too early.
const FaultCase kCases[] = {
    {"missing comma", "  \"user\": \"a\" \"tunnels\": []\n", 1, 23,
     "syntax error while parsing object - unexpected string literal; expected '}'"},
    {"trailing comma in an object", "  \"tunnels\": [{\"listen\": {\"port\": 1,}}]\n", 1, 37,
     "syntax error while parsing object key - unexpected '}'; expected string literal"},
    {"trailing comma in a list", "  \"tunnels\": [{},]\n", 1, 18,
     "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
    {"trailing comma on the last line of a run",
     "  \"tunnels\": [{\"listen\": {\"address\": \"a \\\n" + std::string(16, ' ') + "b\", \"port\": 1,}}]\n", 2, 31,
     "syntax error while parsing object key - unexpected '}'; expected string literal"},
    {"unclosed string", "  \"user\": \"a,\n  \"tunnels\": []\n", 2, 5,
     "syntax error while parsing object - invalid literal; last read: '\"a,  \"tu'; expected '}'"},
    {"bad literal", "  \"tunnels\": [nul]\n", 1, 18,
     "syntax error while parsing value - invalid literal; last read: '\"tunnels\": [nul]'"},
    {"number out of range", "  \"tunnels\": [{\"listen\": {\"port\": 1e999}}]\n", 1, 39,
     "number overflow parsing '1e999'"},
    {"control character in a string", "  \"user\": \"a\tb\"\n", 1, 13,
     "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to "
     "\\u0009 or \\t; last read: '\"a<U+0009>'"},
    {"NUL byte", "  \"user\": \"a\0b\"\n"s, 1, 13, "invalid character NUL"},
    {"unexpected end", "  \"user\": \"a\"\n", 0, 0,
     "syntax error while parsing object - unexpected end of input; expected '}'"},
    {"string open at the end", "  \"user\": \"a}\n", 0, 0,
     "syntax error while parsing value - invalid string: missing closing quote; last read: "
     "'\"a}'"},
};

bool endsEarly(const FaultCase& c) { return c.line == 0; }

std::string expected(const FaultCase& c, const std::string& file, int firstLine, const std::string& top) {
  if (endsEarly(c)) return "parse error at end of file " + top + ": " + c.description;
  return "parse error at line " + std::to_string(firstLine + c.line - 1) + ", column " + std::to_string(c.column) +
         " of file " + file + ": " + c.description;
}

class ConfigSyntaxError : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

TEST_F(ConfigSyntaxError, NamedAtItsLineInTheTopFile) {
  for (const auto& c : kCases) {
    const std::string top = dir.write("top.json", "{\n" + kPrelude + c.lines + (endsEarly(c) ? "" : "}\n"));
    auto read = readConfigFile(top);
    // Line 1 holds the brace and four lines of prelude follow.
    EXPECT_EQ(read.error.text(), expected(c, top, 6, top)) << c.name;
  }
}

TEST_F(ConfigSyntaxError, NamedAtItsLineInTheIncludedFile) {
  for (const auto& c : kCases) {
    const std::string inc = dir.write("sub/inc.json", kPrelude + c.lines);
    const std::string top =
        dir.write("top.json", "{\n" + kPrelude + "  \"user\": \"x\",\n%sub/inc.json\n" + (endsEarly(c) ? "" : "}\n"));
    auto read = readConfigFile(top);
    // The included file's own lines: four of prelude, then the fault's.
    EXPECT_EQ(read.error.text(), expected(c, inc, 5, top)) << c.name;
  }
}

// Decoding errors and the preprocessor's own errors keep their texts.
TEST_F(ConfigSyntaxError, OtherErrorsKeepTheirTexts) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\n" + kPrelude + "  \"tunnels\": {}\n}\n", "json: cannot unmarshal object into tunnels of type array"},
      {"{\n" + kPrelude + "  \"user\": 1\n}\n", "json: cannot unmarshal number into user of type string"},
      {"[[[[[[[[[[" + std::string(1000, '[') + "\n", "JSON nesting deeper than 1000 levels"},
      {"{\n" + kPrelude + "  \"user\": \"a\"\n  \"group\": \"b\"\n}\n",
       "Invalid quotatine mark (\") in line 7 of file " + (dir / "c.json")},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("c.json", c.text);
    EXPECT_EQ(readConfigFile(path).error.text(), c.error) << c.text;
  }
}

// The daemon child's hand-off text holds one member per line, so its faults name its own lines.
TEST_F(ConfigSyntaxError, HandoffTextFaultsNameItsLines) {
  const std::string path = dir.write("handoff", "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": [tru]\n}");
  EXPECT_EQ(readConfigFile(path).error.text(),
            "parse error at line 4, column 17 of file " + path +
                ": syntax error while parsing value - invalid literal; last read: '\"tunnels\": [tru]'");
}

TEST_F(ConfigSyntaxError, GoodFileStillReads) {
  const std::string path = dir.write("c.json", "{\n" + kPrelude + "  \"user\": \"u\",\n  \"tunnels\": []\n}\n");
  auto read = readConfigFile(path);
  ASSERT_FALSE(read.error) << read.error.text();
  EXPECT_EQ(read.value.User, "u");
  EXPECT_EQ(read.value.Group, "wheel");
}

}  // namespace
}  // namespace qm
