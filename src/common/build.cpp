// Build number from revision markers.
#include "common/build.h"

#include <charconv>

#include "common/strings.h"

namespace qm {

// Keeps the highest revision number found in the markers passed to GetBuild, so the order of the
// calls does not matter and buildNumber is 0 until one counts.
extern const char kCommonRevision[] = "$Rev: 5502 $";

namespace {
long long buildNumberValue = 0;
}

long long AtoiDef(std::string_view text, long long def) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  // The negative range reaches one further than the positive.
  const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  if (magnitude > limit) return def;
  // Negated while unsigned, where wrapping is defined; negating after the conversion could
  // overflow for the lowest number.
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

void GetBuild(std::string_view marker) {
  auto parts = split(marker, ":", 2);
  if (parts.size() != 2) return;
  std::string_view rest = parts[1];
  if (rest.empty()) return;
  // "$Rev: 5502 $" has become " 5502 $" here; dropping the sign and trimming leaves 5502.
  rest.remove_suffix(1);  // the closing "$"
  long long value = AtoiDef(trimChars(rest, " "), 0);
  if (value > buildNumberValue) buildNumberValue = value;
}

long long buildNumber() { return buildNumberValue; }

}  // namespace qm
