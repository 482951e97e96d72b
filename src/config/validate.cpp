// The values a configuration may not hold although their type is right.
#include "config/validate.h"

#include <cstdint>
#include <string>

#include "common/format.h"

namespace qm {
namespace {

Failure invalid(const char* key, const Tunnel& tunnel, const std::string& reason) {
  return Failure::of(2, "Invalid value of \"%s\" in tunnel %s: %s.", key, tunnel.Name(), reason);
}

[[maybe_unused]] Failure invalid(const char* key, const std::string& reason) {
  return Failure::of(2, "Invalid value of \"%s\": %s.", key, reason);
}

// A value below `lowest` is refused with `reason`; an absent one is the default.
std::optional<Failure> atLeast(const Extra<int32_t>& value, int32_t lowest, const char* key, const Tunnel& tunnel,
                               const char* reason) {
  if (!value || *value >= lowest) return std::nullopt;
  return invalid(key, tunnel, Sprintf("%d %s", *value, reason));
}

// Each rule returns the failure of the first value it refuses.
std::optional<Failure> validateTunnel(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  if (auto failure = atLeast(listen.HandshakeTimeout, -1, "handshake-timeout", tunnel,
                             "is neither a number of seconds nor -1 (no limit)")) {
    return failure;
  }
  if (auto failure = atLeast(listen.IdleTimeout, 0, "idle-timeout", tunnel, "is not a number of seconds")) {
    return failure;
  }
  return atLeast(listen.MaxConnections, 0, "max-connections", tunnel, "is not a number of connections");
}

}  // namespace

std::optional<Failure> validateConfig(const Config& config) {
  if (!config.Tunnels) return std::nullopt;
  for (const Tunnel& tunnel : *config.Tunnels) {
    if (auto failure = validateTunnel(tunnel)) return failure;
  }
  return std::nullopt;
}

}  // namespace qm
