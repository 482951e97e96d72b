// printf-style formatting of status messages with "%s", "%d" and "%v" over typed arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm {

// One argument of a message: a text or an integer.
struct FormatArg {
  FormatArg(std::string_view s) : isText(true), text(s) {}
  FormatArg(const std::string& s) : isText(true), text(s) {}
  FormatArg(const char* s) : isText(true), text(s ? s : "") {}
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  FormatArg(I i) : isText(false), number(static_cast<long long>(i)) {}

  bool isText;
  std::string text;
  long long number = 0;
};

// Formats like printf: flags, width and precision are honoured for s, d, v, x, X, o, c and q;
// "%%" prints one "%". A missing or mismatched argument prints "%!d(MISSING)" or "%!d(string=...)".
std::string Format(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::vector<FormatArg> list{FormatArg(args)...};
  return Format(format, list);
}

}  // namespace qm
