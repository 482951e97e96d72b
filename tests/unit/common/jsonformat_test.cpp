// Exact output of the JSON colouriser and the plain formatter, and of their wrapping and unescaping.
#include <gtest/gtest.h>

#include <string>

#include "common/colorjson.h"
#include "common/plainjson.h"
#include "common/unescape.h"
#include "common/wrap.h"

namespace qm {
namespace {

const std::string kLongValue = "\"" + std::string(95, 'a') + std::string(95, 'b') + std::string(8, 'c') + "\"";
const std::string kLongLine = "    \"abcdefghijklmn\": " + kLongValue;  // key part of 20 bytes

struct Case {
  const char* name;
  std::string text;
  std::string colour;  // ColorJSON(text, "", 120)
  std::string plain;   // PlainJSON(text, 120)
};

// ESC[..m sequences are written out in full so that every byte of the expectation is visible.
const Case kCases[] = {
    {"empty text", "", "\033[38;5;205m\033[0m\033[31;1m\033[0m\n\n", "\n"},
    {"object of a number and true", "{\n    \"port\": 443,\n    \"tls\": true\n}",
     "\033[35;1m{\033[0m\n"
     "\033[34m    \"port\"\033[31;1m: \033[0m\033[38;5;205m443\033[0m\033[31;1m,\033[0m\n"
     "\033[34m    \"tls\"\033[31;1m: \033[0m\033[32mtrue\033[0m\033[31;1m\033[0m\n"
     "\033[35;1m}\033[0m\n\n",
     "{\n    \"port\": 443,\n    \"tls\": true\n}\n"},
    {"null, false and a trailing newline", "\"a\": null,\n\"b\": false\n",
     "\033[34m\"a\"\033[31;1m: \033[0m\033[38;5;209mnull\033[0m\033[31;1m,\033[0m\n"
     "\033[34m\"b\"\033[31;1m: \033[0m\033[32mfalse\033[0m\033[31;1m\033[0m\n"
     "\033[38;5;205m\033[0m\033[31;1m\033[0m\n\n",
     "\"a\": null,\n\"b\": false\n\n"},
    {"empty list after a key, list mode stays off", "    \"ca\": [],\n    \"x\": true",
     "\033[34m    \"ca\"\033[31;1m: \033[0m\033[35;1m[]\033[0m\033[31;1m,\033[0m\n"
     "\033[34m    \"x\"\033[31;1m: \033[0m\033[32mtrue\033[0m\033[31;1m\033[0m\n\n",
     "    \"ca\": [],\n    \"x\": true\n"},
    {"list of strings", "    \"ca\": [\n        \"a.pem\",\n        \"b.pem\"\n    ],\n    \"n\": {}",
     "\033[34m    \"ca\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
     "\033[38;5;33m        \"a.pem\"\033[0m\033[31;1m,\033[0m\n"
     "\033[38;5;33m        \"b.pem\"\033[0m\033[31;1m\033[0m\n"
     "\033[35;1m    ]\033[31;1m,\033[0m\n"
     "\033[34m    \"n\"\033[31;1m: \033[0m\033[35;1m{}\033[0m\033[31;1m\033[0m\n\n",
     "    \"ca\": [\n        \"a.pem\",\n        \"b.pem\"\n    ],\n    \"n\": {}\n"},
    {"list of objects", "\"tunnels\": [\n    {\n        \"port\": 1\n    }\n]",
     "\033[34m\"tunnels\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
     "\033[35;1m    {\033[0m\033[31;1m\033[0m\n"
     "\033[34m        \"port\"\033[31;1m: \033[0m\033[38;5;205m1\033[0m\033[31;1m\033[0m\n"
     "\033[35;1m    }\033[0m\n"
     "\033[35;1m]\033[0m\n\n",
     "\"tunnels\": [\n    {\n        \"port\": 1\n    }\n]\n"},
    {"comments and brackets met in list mode are values", "\"l\": [\n    // c,\n    [,\n    true,\n    ]\n// c\n}",
     "\033[34m\"l\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
     "\033[38;5;205m    // c\033[0m\033[31;1m,\033[0m\n"
     "\033[38;5;205m    [\033[0m\033[31;1m,\033[0m\n"
     "\033[38;5;205m    true\033[0m\033[31;1m,\033[0m\n"
     "\033[38;5;205m    ]\033[0m\033[31;1m\033[0m\n"
     "\033[37m// c\033[0m\n"
     "\033[35;1m}\033[0m\n\n",
     "\"l\": [\n    // c,\n    [,\n    true,\n    ]\n// c\n}\n"},
    {"comment lines and closing brackets with comma", "  # hash\n  //x\n    },\n  ],",
     "\033[37m  # hash\033[0m\n"
     "\033[37m  //x\033[0m\n"
     "\033[35;1m    }\033[31;1m,\033[0m\n"
     "\033[35;1m  ]\033[31;1m,\033[0m\n\n",
     "  # hash\n  //x\n    },\n  ],\n"},
    {"200-byte string after a 20-byte key part", kLongLine,
     "\033[34m    \"abcdefghijklmn\"\033[31;1m: \033[0m\033[38;5;33m\"" + std::string(95, 'a') + " \n" +
         std::string(23, ' ') + std::string(95, 'b') + " \n" + std::string(23, ' ') + std::string(8, 'c') +
         "\"\033[0m\033[31;1m\033[0m\n\n",
     "    \"abcdefghijklmn\": \"" + std::string(95, 'a') + " \n" + std::string(23, ' ') + std::string(95, 'b') +
         " \n" + std::string(23, ' ') + std::string(8, 'c') + "\"\n"},
    {"string with one backslash-n", "    \"custom\": \"hello\\nworld\",\n    \"x\": 1",
     "\033[34m    \"custom\"\033[31;1m: \033[0m\033[38;5;33m\"hello\033[0m\n"
     "\033[38;5;33m               world\"\033[0m\033[31;1m,\033[0m\n"
     "\033[34m    \"x\"\033[31;1m: \033[0m\033[38;5;205m1\033[0m\033[31;1m\033[0m\n\n",
     "    \"custom\": \"hello\n               world\",\n    \"x\": 1\n"},
    {"list element with two backslash-n", "\"l\": [\n    \"a\\nb\\nc\"\n]",
     "\033[34m\"l\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
     "\033[38;5;33m    \"a\033[0m\n"
     "\033[38;5;33m     b\033[0m\n"
     "\033[38;5;33m     c\"\033[0m\033[31;1m\033[0m\n"
     "\033[35;1m]\033[0m\n\n",
     "\"l\": [\n    \"a\n     b\n     c\"\n]\n"},
    {"the three escapes", "\"k\": \"\\u003cb\\u003e \\u0026 x\"",
     "\033[34m\"k\"\033[31;1m: \033[0m\033[38;5;33m\"<b> & x\"\033[0m\033[31;1m\033[0m\n\n",
     "\"k\": \"<b> & x\"\n"},
    {"an escaped backslash before n or u003c is no escape of its own", "\"k\": \"C:\\\\new\\\\u003c\"",
     "\033[34m\"k\"\033[31;1m: \033[0m\033[38;5;33m\"C:\\\\new\\\\u003c\"\033[0m\033[31;1m\033[0m\n\n",
     "\"k\": \"C:\\\\new\\\\u003c\"\n"},
};

TEST(JsonFormatters, ColorJSONTable) {
  for (const auto& c : kCases) EXPECT_EQ(ColorJSON(c.text, "", 120), c.colour) << c.name;
}

TEST(JsonFormatters, PlainJSONTable) {
  for (const auto& c : kCases) EXPECT_EQ(PlainJSON(c.text, 120), c.plain) << c.name;
}

TEST(JsonFormatters, KeyColourArgument) {
  EXPECT_EQ(ColorJSON("\"a\": 1", "33;1", 0), "\033[33;1m\"a\"\033[31;1m: \033[0m\033[38;5;205m1\033[0m\033[31;1m\033[0m\n\n");
  EXPECT_EQ(ColorJSON("\"a\": 1", "", 0), "\033[34m\"a\"\033[31;1m: \033[0m\033[38;5;205m1\033[0m\033[31;1m\033[0m\n\n");
}

TEST(JsonFormatters, WidthZeroNeverWraps) {
  EXPECT_EQ(PlainJSON(kLongLine, 0), kLongLine + "\n");
}

TEST(JsonFormatters, KeyColumnCarriesToListElements) {
  // Key part of 10 bytes: the element, indentation included, is cut after 50 - 12 - 2 = 36 bytes
  // and goes on at column 13.
  const std::string text = "\"abcdefgh\": [\n  \"" + std::string(40, 'x') + "\"\n]";
  EXPECT_EQ(PlainJSON(text, 50),
            "\"abcdefgh\": [\n  \"" + std::string(33, 'x') + " \n" + std::string(13, ' ') + std::string(7, 'x') +
                "\"\n]\n");
}

TEST(MultiLines, Table) {
  struct {
    const char* text;
    int keyColumn, width;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"abcdefgh", 2, 0, "", "abcdefgh"},
      {"", 2, 10, "", ""},
      {"abcdef", 2, 10, "", "abcdef"},                     // exactly the first-chunk limit
      {"abcdefgh", 2, 10, "", "abcdef \n   gh"},            // L1 = 6, then C + 1 = 3 spaces
      {"abcdefghijklmnop", 2, 10, "\\", "abcdef \\\n   ghijk \\\n   lmnop"},  // L2 = 5
      {"ab\ncd", 2, 10, "", "ab\\n \n   cd"},               // a newline shows escaped
      {"ab\n", 2, 10, "", "ab\\n \n   "},
      {"abc", 8, 10, "", " \n      ab \n      c"},          // first-chunk limit 0
      {"abcdefg", 7, 12, "", "abc \n       def \n       g"},  // key column past half the width
      // Outside the usable range: an empty first chunk, then at least one byte per chunk.
      {"abc", 20, 10, "", " \n      ab \n      c"},
      {"ab", 2, 3, "", " \n  a \n  b"},
      {"ab", 0, 1, "", " \n a \n b"},
      {"ab", -5, 1, "", " \n a \n b"},
      {"abc", 2, -1, "", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiLines(c.text, c.keyColumn, c.width, c.suffix), c.want)
        << c.text << " K=" << c.keyColumn << " W=" << c.width;
  }
}

// Over every key column and many widths the wrapping ends, keeps every byte in order, and keeps
// lines within width - 1 wherever the width leaves room for it.
TEST(MultiLines, AlwaysEndsAndKeepsEveryByte) {
  const std::string text(57, 'z');
  for (int width = 1; width <= 130; ++width) {
    for (int key = 0; key <= 140; ++key) {
      const std::string out = multiLines(text, key, width, "");
      std::string joined;
      size_t lineStart = 0;
      bool firstLine = true;
      while (lineStart <= out.size()) {
        size_t end = out.find('\n', lineStart);
        std::string line = out.substr(lineStart, end == std::string::npos ? std::string::npos : end - lineStart);
        if (end != std::string::npos) {
          ASSERT_FALSE(line.empty()) << width << " " << key;
          ASSERT_EQ(line.back(), ' ');
          line.pop_back();
        }
        if (width >= 7 && key <= width - 2) {
          ASSERT_LE((firstLine ? key : 0) + line.size() + 1, size_t(width)) << width << " " << key;
        }
        joined += firstLine ? line : line.substr(line.find_first_not_of(' ') == std::string::npos
                                                     ? line.size()
                                                     : line.find_first_not_of(' '));
        firstLine = false;
        if (end == std::string::npos) break;
        lineStart = end + 1;
      }
      ASSERT_EQ(joined, text) << width << " " << key;
    }
  }
}

TEST(DecodeEscapeText, DecodesExactlyThreeEscapesInOnePass) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"\\u0026", "&"},
      {"a\\u003cb\\u003ec", "a<b>c"},
      {"\\u0026u003c", "&u003c"},  // produced text is not read again
      {"\\\"x\\\"", "\\\"x\\\""},
      {"\\\\", "\\\\"},
      {"\\\\u0026", "\\\\u0026"},  // an escaped backslash followed by the letters
      {"\\u0027\\U003C\\u003", "\\u0027\\U003C\\u003"},
      {"tail\\", "tail\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEscapeText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm
