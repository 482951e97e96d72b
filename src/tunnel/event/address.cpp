// Network addresses of tunnel sides: "host:port" texts, their parts, numeric forms.
#include "tunnel/event/address.h"

#include <charconv>

#include "common/format.h"

namespace qm {
namespace {

Error badAddress(std::string_view text, std::string_view why) {
  return Error::fromText(Sprintf("address %s: %s", text, why));
}

Result<uint16_t> parsePort(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return {0, badAddress(whole, "invalid port")};
  }
  return {static_cast<uint16_t>(value), {}};
}

}  // namespace

std::string joinHostPort(std::string_view address, int32_t port) {
  if (address.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", address, port);
  return Sprintf("%s:%d", address, port);
}

Result<HostPort> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {{}, badAddress(text, "missing port in address")};
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {{}, badAddress(text, "missing ']' in address")};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {{}, badAddress(text, "too many colons in address")};
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return {{}, badAddress(text, "unexpected bracket in address")};
  }
  auto port = parsePort(text.substr(colon + 1), text);
  if (port.error) return {{}, port.error};
  return {{std::string(host), port.value}, {}};
}

int64_t dialTimeoutNanos(int32_t seconds) { return static_cast<int64_t>(seconds) * 1000000000LL; }

}  // namespace qm
