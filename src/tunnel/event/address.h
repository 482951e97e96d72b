// Network addresses of tunnel sides: "host:port" texts, their parts, numeric forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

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
