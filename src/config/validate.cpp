// The values a configuration may not hold although their type is right.
#include "config/validate.h"

#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/format.h"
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

Failure invalid(const char* key, const std::string& reason) {
  return Failure::of(2, "Invalid value of \"%s\": %s.", key, reason);
}

bool holdsNul(const std::string& value) { return value.find('\0') != std::string::npos; }

// A typing slip such as 80000 would otherwise fork until the system refused.
constexpr int32_t kMostWorkers = 1024;

std::optional<Failure> validateTopLevel(const Config& config) {
  if (config.DrainTimeout && *config.DrainTimeout < 0) {
    return invalid("drain-timeout", Sprintf("%d is not a number of seconds", *config.DrainTimeout));
  }
  if (config.Workers && *config.Workers < 0) {
    return invalid("workers", Sprintf("%d is not a number of worker processes", *config.Workers));
  }
  if (config.Workers && *config.Workers > kMostWorkers) {
    return invalid("workers", Sprintf("%d is more than %d worker processes", *config.Workers, kMostWorkers));
  }
  if (config.AccessLog && !config.AccessLog->empty() && *config.AccessLog != "text" && *config.AccessLog != "json") {
    return invalid("access-log", Sprintf("\"%s\" is not \"text\" or \"json\"", showNulBytes(*config.AccessLog)));
  }
  if (config.Metrics && (config.Metrics->Port < 0 || config.Metrics->Port > 65535)) {
    return invalid("metrics", Sprintf("port %d is outside 1-65535", config.Metrics->Port));
  }
  if (config.Metrics && holdsNul(config.Metrics->Addr)) {
    return invalid("metrics", "the address holds a NUL byte");
  }
  return std::nullopt;
}

// Rules that can never be enforced are refused rather than left to admit nobody or everybody:
// they need a TLS listen side that verifies client chains against CA files of its own.
std::optional<Failure> validateAllow(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  if (!listen.Allow) return std::nullopt;
  if (!listen.Certs || listen.Certs->empty()) {
    return invalid("allow", tunnel, "client identity rules need a TLS listen side (\"certs\")");
  }
  // Validation comes before loading, which is what normalises the policy word.
  const std::string policy = toLowerAscii(trimSpace(listen.ClientAuth));
  if (policy != "optional" && policy != "required") {
    return invalid("allow", tunnel, "client identity rules need \"client-auth\" \"optional\" or \"required\"");
  }
  if (!listen.CACerts || listen.CACerts->empty()) {
    return invalid("allow", tunnel, "client identity rules need CA files (\"ca\")");
  }
  if (listen.Allow->DNS) {
    for (const std::string& pattern : *listen.Allow->DNS) {
      if (std::string reason = dnsPatternFault(pattern); !reason.empty()) {
        return invalid("allow", tunnel, Sprintf("DNS name \"%s\" %s", pattern, reason));
      }
    }
  }
  return std::nullopt;
}

// A value below `lowest` is refused with `reason`; an absent one is the default.
std::optional<Failure> atLeast(const Extra<int32_t>& value, int32_t lowest, const char* key, const Tunnel& tunnel,
                               const char* reason) {
  if (!value || *value >= lowest) return std::nullopt;
  return invalid(key, tunnel, Sprintf("%d %s", *value, reason));
}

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

// A word of a closed list; absent and "" are the default.
std::optional<Failure> oneOf(const Extra<std::string>& value, std::initializer_list<const char*> words,
                             const char* key, const Tunnel& tunnel) {
  if (!value || value->empty()) return std::nullopt;
  std::string listed;
  for (const char* word : words) {
    if (*value == word) return std::nullopt;
    listed += listed.empty() ? "" : ", ";
    listed += Sprintf("\"%s\"", word);
  }
  return invalid(key, tunnel, Sprintf("\"%s\" is not one of %s", showNulBytes(*value), listed));
}

std::optional<Failure> validateRouting(const Tunnel& tunnel) {
  const TCPConnect& connect = tunnel.Connect;
  if (auto failure = oneOf(tunnel.Listen.ProxyProtocol, {"v1", "v2", "any"}, "proxy-protocol", tunnel)) return failure;
  if (auto failure = oneOf(connect.ProxyProtocol, {"v1", "v2"}, "proxy-protocol", tunnel)) return failure;
  if (auto failure = oneOf(connect.Balance, {"failover", "round-robin", "least-connections"}, "balance", tunnel)) {
    return failure;
  }
  if (auto failure = atLeast(connect.CheckInterval, 0, "check-interval", tunnel, "is not a number of seconds")) {
    return failure;
  }
  if (!connect.Backends) return std::nullopt;
  for (const BackendAddress& backend : *connect.Backends) {
    if (backend.Port < 1 || backend.Port > 65535) {
      return invalid("backends", tunnel, Sprintf("port %d is outside 1-65535", backend.Port));
    }
    if (holdsNul(backend.Addr)) return invalid("backends", tunnel, "an address holds a NUL byte");
  }
  return std::nullopt;
}

// Each rule returns the failure of the first value it refuses.
std::optional<Failure> validateTunnel(const Tunnel& tunnel) {
  if (auto failure = nulByteRule(tunnel)) return failure;
  const TCPListen& listen = tunnel.Listen;
  if (auto failure = atLeast(listen.HandshakeTimeout, -1, "handshake-timeout", tunnel,
                             "is neither a number of seconds nor -1 (no limit)")) {
    return failure;
  }
  if (auto failure = atLeast(listen.IdleTimeout, 0, "idle-timeout", tunnel, "is not a number of seconds")) {
    return failure;
  }
  if (auto failure = atLeast(listen.MaxConnections, 0, "max-connections", tunnel, "is not a number of connections")) {
    return failure;
  }
  if (auto failure = validateAllow(tunnel)) return failure;
  return validateRouting(tunnel);
}

}  // namespace

std::string dnsPatternFault(std::string_view pattern) {
  if (pattern.empty()) return "is empty";
  std::string_view rest = pattern;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  if (rest.find('*') != std::string_view::npos) return "has a star that is not the whole leftmost label";
  if (rest.empty() || rest.front() == '.' || rest.back() == '.' || rest.find("..") != std::string_view::npos) {
    return "has an empty label";
  }
  return {};
}

std::optional<Failure> validateConfig(const Config& config) {
  if (auto failure = validateTopLevel(config)) return failure;
  if (!config.Tunnels) return std::nullopt;
  for (const Tunnel& tunnel : *config.Tunnels) {
    if (auto failure = validateTunnel(tunnel)) return failure;
  }
  return std::nullopt;
}

}  // namespace qm
