// The values a configuration may not hold although their type is right.
#include "config/validate.h"

#include <string>

namespace qm {
namespace {

[[maybe_unused]] Failure invalid(const char* key, const Tunnel& tunnel, const std::string& reason) {
  return Failure::of(2, "Invalid value of \"%s\" in tunnel %s: %s.", key, tunnel.Name(), reason);
}

[[maybe_unused]] Failure invalid(const char* key, const std::string& reason) {
  return Failure::of(2, "Invalid value of \"%s\": %s.", key, reason);
}

// Each rule returns the failure of the first value it refuses.
std::optional<Failure> validateTunnel(const Tunnel&) { return std::nullopt; }

}  // namespace

std::optional<Failure> validateConfig(const Config& config) {
  if (!config.Tunnels) return std::nullopt;
  for (const Tunnel& tunnel : *config.Tunnels) {
    if (auto failure = validateTunnel(tunnel)) return failure;
  }
  return std::nullopt;
}

}  // namespace qm
