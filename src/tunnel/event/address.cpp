// Network addresses of tunnel sides: "host:port" texts, their parts, numeric forms.
#include "tunnel/event/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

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

class LookupCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lookup"; }
  std::string message(int value) const override {
    switch (static_cast<LookupFailure>(value)) {
      case LookupFailure::hostNotFound:
        return "Host not found (authoritative)";
      case LookupFailure::tryAgain:
        return "Host not found (non-authoritative), try again later";
      case LookupFailure::noData:
        return "The query is valid, but it does not have associated data";
      case LookupFailure::noRecovery:
        return "A non-recoverable error occurred during database lookup";
      case LookupFailure::serviceNotFound:
        return "Service not found";
      case LookupFailure::socketTypeNotSupported:
        return "The socket type is not supported";
    }
    return "lookup error";
  }
};

// The scope of a link-local address: an interface's name or number.
uint32_t scopeOf(const in6_addr& address, const char* scope) {
  const bool linkLocal = address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
  const bool multicastLinkLocal = address.s6_addr[0] == 0xff && (address.s6_addr[1] & 0x0f) == 0x02;
  uint32_t index = 0;
  if (linkLocal || multicastLinkLocal) index = ::if_nametoindex(scope);
  if (index == 0) index = static_cast<uint32_t>(std::atoi(scope));
  return index;
}

}  // namespace

std::error_code make_error_code(LookupFailure failure) {
  static const LookupCategory category;
  return {static_cast<int>(failure), category};
}

std::error_code addrinfoError(int status) {
  switch (status) {
    case 0:
      return {};
    case EAI_AGAIN:
      return LookupFailure::tryAgain;
    case EAI_BADFLAGS:
      return std::make_error_code(std::errc::invalid_argument);
    case EAI_FAIL:
      return LookupFailure::noRecovery;
    case EAI_FAMILY:
      return std::make_error_code(std::errc::address_family_not_supported);
    case EAI_MEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return LookupFailure::hostNotFound;
    case EAI_SERVICE:
      return LookupFailure::serviceNotFound;
    case EAI_SOCKTYPE:
      return LookupFailure::socketTypeNotSupported;
    default:  // EAI_SYSTEM
      return {errno, std::system_category()};
  }
}

std::optional<SocketAddress> numericAddress(const std::string& host, uint16_t port) {
  SocketAddress address;
  const size_t percent = host.find('%');
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6) == 1) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_addr = v6;
    if (percent != std::string::npos) in.sin6_scope_id = scopeOf(v6, host.c_str() + percent + 1);
    std::memcpy(&address.storage, &in, sizeof in);
    address.size = sizeof in;
    return address;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr = v4;
  std::memcpy(&address.storage, &in, sizeof in);
  address.size = sizeof in;
  return address;
}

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
