// Listening sockets: the address a tunnel listens on, resolved, bound and listening.
#include "tunnel/event/bind.h"

#include <asio/ip/v6_only.hpp>

#include <algorithm>

#include "tunnel/event/address.h"
#include "tunnel/event/sockopts.h"

namespace qm {
namespace {

using asio::ip::tcp;

Error listenError(const std::string& address, std::string_view step, std::error_code ec) {
  return Error::fromCode(ec, "listen tcp " + address + ": " + std::string(step));
}

// The endpoint to bind: every local address (IPv6 with IPv4 mapped where the host has it), a
// numeric address, or the first address of a name, IPv4 preferred.
Result<tcp::endpoint> listenEndpoint(const net::Executor& executor, const HostPort& target, const std::string& address) {
  if (target.host.empty()) return {tcp::endpoint(tcp::v6(), target.port), {}};
  std::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(target.host, ec);
  if (!ec) return {tcp::endpoint(numeric, target.port), {}};
  net::Resolver resolver(executor);
  const auto results = resolver.resolve(target.host, std::to_string(target.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return {{}, listenError(address, "lookup " + target.host, ec)};
  auto ipv4 = std::find_if(results.begin(), results.end(),
                           [](const auto& entry) { return entry.endpoint().address().is_v4(); });
  return {(ipv4 != results.end() ? *ipv4 : *results.begin()).endpoint(), {}};
}

Error openListener(net::Acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address, bool anyAddress) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && anyAddress) return openListener(acceptor, tcp::endpoint(tcp::v4(), endpoint.port()), address, false);
  if (ec) return listenError(address, "socket", ec);
  if (auto err = tuneListener(acceptor.native_handle())) return Error::fromText("listen tcp " + address + ": " + err.text());
  if (anyAddress) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return listenError(address, "bind", ec);
  acceptor.listen(listenBacklog(), ec);
  if (ec) return listenError(address, "listen", ec);
  return {};
}

}  // namespace

Result<BoundSocket> bindListener(const net::Executor& executor, const std::string& address) {
  const auto target = splitHostPort(address);
  if (target.error) return {{}, Error::fromText("listen tcp " + target.error.text())};
  const auto endpoint = listenEndpoint(executor, target.value, address);
  if (endpoint.error) return {{}, endpoint.error};
  net::Acceptor acceptor(executor);
  if (Error err = openListener(acceptor, endpoint.value, address, target.value.host.empty())) return {{}, err};
  std::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return {{}, listenError(address, "getsockname", ec)};
  const bool ipv6 = local.protocol() == tcp::v6();
  UniqueFd fd(acceptor.release(ec));
  if (ec) return {{}, listenError(address, "release", ec)};
  return {BoundSocket{std::move(fd), ipv6}, {}};
}

}  // namespace qm
