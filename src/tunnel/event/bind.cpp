// Listening sockets: the address a tunnel listens on, resolved, bound and listening.
#include "tunnel/event/bind.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tunnel/event/address.h"
#include "tunnel/event/sockopts.h"

namespace qm {
namespace {

Error listenError(const std::string& address, std::string_view step, std::error_code ec) {
  return Error::fromCode(ec, "listen tcp " + address + ": " + std::string(step));
}

std::error_code lastError() { return {errno, std::system_category()}; }

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

SocketAddress anyAddress(int family, uint16_t port) {
  SocketAddress any;
  if (family == AF_INET6) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_addr = in6addr_any;
    std::memcpy(&any.storage, &in, sizeof in);
    any.size = sizeof in;
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memcpy(&any.storage, &in, sizeof in);
    any.size = sizeof in;
  }
  return any;
}

// The first address of a name, IPv4 preferred.
Result<SocketAddress> lookupListenAddress(const HostPort& target, const std::string& address) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, AddrinfoFree> owned(found);
  if (status != 0 || !found) return {{}, listenError(address, "lookup " + target.host, addrinfoError(status))};
  const addrinfo* chosen = found;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  SocketAddress picked;
  std::memcpy(&picked.storage, chosen->ai_addr, chosen->ai_addrlen);
  picked.size = chosen->ai_addrlen;
  return {picked, {}};
}

// The address to bind: every local address (IPv6 with IPv4 mapped where the host has it), a
// numeric address, or the first address of a name, IPv4 preferred.
Result<SocketAddress> listenAddress(const HostPort& target, const std::string& address) {
  if (target.host.empty()) return {anyAddress(AF_INET6, target.port), {}};
  if (auto numeric = numericAddress(target.host, target.port)) return {*numeric, {}};
  return lookupListenAddress(target, address);
}

// Every address falls back to IPv4's on a host without IPv6.
Result<UniqueFd> openListener(const SocketAddress& at, uint16_t port, const std::string& address, bool everyAddress) {
  UniqueFd fd(::socket(at.family(), SOCK_STREAM, IPPROTO_TCP));
  if (!fd.valid() && everyAddress) return openListener(anyAddress(AF_INET, port), port, address, false);
  if (!fd.valid()) return {{}, listenError(address, "socket", lastError())};
  if (auto err = tuneListener(fd.get())) return {{}, Error::fromText("listen tcp " + address + ": " + err.text())};
  if (everyAddress && at.family() == AF_INET6) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), at.get(), at.size) != 0) return {{}, listenError(address, "bind", lastError())};
  if (::listen(fd.get(), listenBacklog()) != 0) return {{}, listenError(address, "listen", lastError())};
  return {std::move(fd), {}};
}

}  // namespace

Result<UniqueFd> bindListener(const std::string& address) {
  const auto target = splitHostPort(address);
  if (target.error) return {{}, Error::fromText("listen tcp " + target.error.text())};
  const auto at = listenAddress(target.value, address);
  if (at.error) return {{}, at.error};
  return openListener(at.value, target.value.port, address, target.value.host.empty());
}

}  // namespace qm
