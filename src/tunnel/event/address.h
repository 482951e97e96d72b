// Network addresses of tunnel sides: "host:port" texts, their parts, numeric forms.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace qm {

// A numeric address in the form the socket calls take, port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// A numeric IPv6 address (with an optional "%scope": an interface name or number, taken for
// link-local addresses) or IPv4 address with the port; nothing when host is neither.
std::optional<SocketAddress> numericAddress(const std::string& host, uint16_t port);

// Why a name look-up failed, in the words getaddrinfo's failures have always had in the logs
// ("Host not found (authoritative)").
enum class LookupFailure { hostNotFound = 1, tryAgain = 2, noData = 4, noRecovery = 3, serviceNotFound = 5,
                           socketTypeNotSupported = 6 };
std::error_code make_error_code(LookupFailure failure);
// A getaddrinfo result (EAI_*) as an error; 0 is none.
std::error_code addrinfoError(int status);

// address and port as one text; an address holding ":" is put in brackets first.
std::string joinHostPort(std::string_view address, int32_t port);

struct HostPort {
  std::string host;  // without brackets; empty means every local address
  uint16_t port = 0;
};

// Splits "host:port" or "[host]:port"; a host may not hold brackets of its own.
Result<HostPort> splitHostPort(std::string_view text);

// Dial time-out in nanoseconds, in 64-bit arithmetic; 0 means none.
int64_t dialTimeoutNanos(int32_t seconds);

}  // namespace qm

template <>
struct std::is_error_code_enum<qm::LookupFailure> : std::true_type {};
