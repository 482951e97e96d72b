// The small printf of the status messages: typed arguments, no undefined behaviour on a bad format.
#include "common/format.h"

#include <cstdio>

namespace qm {
namespace {

// Format walks the format text once, copies plain characters and passes each conversion to convert
// with the next argument. convert rebuilds a one-argument snprintf pattern whose length modifier
// fits the stored type. A verb that does not suit the argument, or an argument that is absent,
// becomes visible "%!" text. Arguments are used from left to right, and surplus ones are ignored.
bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
  // characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Formats one argument with the conversion "%<spec><verb>", spec holding flags, width and precision.
std::string convert(const std::string& spec, char verb, const FormatArg& arg) {
  // Format lets only flags, digits and one "." into spec. A "*" or a length modifier here would
  // make snprintf read arguments that are not passed.
  std::string pattern = "%" + spec;
  char stackBuf[256];
  auto run = [&](auto value) {
    int n = std::snprintf(stackBuf, sizeof stackBuf, pattern.c_str(), value);
    if (n < 0) return std::string();
    // n leaves out the terminating NUL: 255 characters fit the 256-byte buffer, 256 need the
    // second run.
    if (static_cast<size_t>(n) < sizeof stackBuf) return std::string(stackBuf, n);
    std::string big(n + 1, '\0');
    std::snprintf(big.data(), big.size(), pattern.c_str(), value);
    big.resize(n);
    return big;
  };
  if (arg.isText) {
    switch (verb) {
      case 's': case 'v': pattern += 's'; return run(arg.text.c_str());
      case 'q': pattern += 's'; return run(quoted(arg.text).c_str());
      default: return std::string("%!") + verb + "(string=" + arg.text + ")";
    }
  }
  switch (verb) {
    case 'd': case 'v': pattern += "lld"; return run(arg.number);
    case 'x': case 'X': case 'o': pattern += "ll"; pattern += verb; return run(arg.number);
    case 'c': pattern += 'c'; return run(static_cast<int>(arg.number));
    default: return std::string("%!") + verb + "(int=" + std::to_string(arg.number) + ")";
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && isFlag(format[j])) ++j;
    while (j < format.size() && isDigit(format[j])) ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && isDigit(format[j])) ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // For "%-5.2d" j stands on "d", so spec is "-5.2".
    std::string spec(format.substr(i + 1, j - i - 1));
    i = j;
    if (verb == '%') {
      out += '%';
    } else if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
    } else {
      out += convert(spec, verb, args[next++]);
    }
  }
  return out;
}

}  // namespace qm
