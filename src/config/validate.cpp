// The values a configuration may not hold although their type is right.
#include "config/validate.h"

#include <string>

#include "common/strings.h"

namespace qm {
namespace {

// The label shows a NUL byte of an address escaped, as the file writes it; the message would
// end the address there.
Failure invalid(const char* key, const Tunnel& tunnel, const std::string& reason) {
  const std::string label = tunnelLabel(showNulBytes(tunnel.Listen.Addr), tunnel.Listen.Port,
                                        showNulBytes(tunnel.Connect.Addr), tunnel.Connect.Port);
  return Failure::of(2, "Invalid value of \"%s\" in tunnel %s: %s.", key, label, reason);
}

[[maybe_unused]] Failure invalid(const char* key, const std::string& reason) {
  return Failure::of(2, "Invalid value of \"%s\": %s.", key, reason);
}

bool holdsNul(const std::string& value) { return value.find('\0') != std::string::npos; }

// The C interfaces that take addresses, server names and file names would cut such a value
// short at its NUL byte (a "\u0000" escape in the file) and use what stands before it. The
// connect side's TLS members are looked at only when they are used.
std::optional<Failure> nulByteRule(const Tunnel& tunnel) {
  std::optional<Failure> found;
  const auto check = [&](const char* key, const std::string& value) {
    if (!found && holdsNul(value)) found = invalid(key, tunnel, "it holds a NUL byte");
  };
  const auto checkFiles = [&](const List<CertKeyPair>& pairs, const List<std::string>& caFiles) {
    for (size_t i = 0; pairs && i < pairs->size(); ++i) {
      check("cert", (*pairs)[i].CertFile);
      check("key", (*pairs)[i].KeyFile);
    }
    for (size_t i = 0; caFiles && i < caFiles->size(); ++i) check("ca", (*caFiles)[i]);
  };
  check("address", tunnel.Listen.Addr);
  checkFiles(tunnel.Listen.Certs, tunnel.Listen.CACerts);
  check("address", tunnel.Connect.Addr);
  if (tunnel.Connect.ConnectTLS) {
    check("server-name", tunnel.Connect.ServerName);
    checkFiles(tunnel.Connect.Certs, tunnel.Connect.CACerts);
  }
  return found;
}

// Each rule returns the failure of the first value it refuses.
std::optional<Failure> validateTunnel(const Tunnel& tunnel) {
  if (auto failure = nulByteRule(tunnel)) return failure;
  return std::nullopt;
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
