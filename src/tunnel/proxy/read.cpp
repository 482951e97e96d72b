// The read of a PROXY header: a look at what has come, then only the header's bytes taken.
#include "tunnel/proxy/read.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

namespace qm {
namespace {

Error headerError(std::string_view reason) { return Error::fromText(std::string(reason)); }

Error closedEarly() {
  return Error::fromText("PROXY header: connection closed before the header",
                         std::make_error_code(std::errc::connection_aborted));
}

// Takes count bytes that a look has already seen, so they are sure to be there.
Error take(int fd, unsigned char* into, size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, into, count, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return closedEarly();
    if (n < 0) return Error::fromErrno(errno, "PROXY header");
    into += n;
    count -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Bytes that the parser has judged to belong to the header are taken at once, not only looked at:
// left in the socket they would keep it readable, and the wait for the rest of a header sent in
// pieces would return at once, over and over, until the rest came.
net::awaitable<ProxyRead> readProxyHeader(net::Socket& socket, ProxyMode mode) {
  const int fd = socket.native_handle();
  // Room for the longest header the mode takes; a needMore verdict always leaves some free.
  std::vector<unsigned char> bytes(mode == ProxyMode::v1 ? kMaxProxyV1Line : kMaxProxyV2Header);
  size_t taken = 0;  // the first bytes of the header, already out of the socket
  for (;;) {
    const ssize_t n = ::recv(fd, bytes.data() + taken, bytes.size() - taken, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return ProxyRead{{}, closedEarly()};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return ProxyRead{{}, Error::fromErrno(errno, "PROXY header")};
    }
    if (n > 0) {
      const size_t seen = taken + static_cast<size_t>(n);
      const ProxyParse parse = parseProxyHeader(std::span<const unsigned char>(bytes.data(), seen), mode);
      if (parse.status == ProxyParse::Status::invalid) co_return ProxyRead{{}, headerError(parse.reason)};
      const size_t wanted = parse.status == ProxyParse::Status::complete ? parse.header.length : seen;
      if (Error err = take(fd, bytes.data() + taken, wanted - taken)) co_return ProxyRead{{}, err};
      if (parse.status == ProxyParse::Status::complete) co_return ProxyRead{parse.header, {}};
      taken = seen;
    }
    auto [ec] = co_await socket.async_wait(net::Socket::wait_read, net::useTuple);
    if (ec) co_return ProxyRead{{}, Error::fromCode(ec, "PROXY header")};
  }
}

IpEndpoint ipEndpointOf(const asio::ip::tcp::endpoint& endpoint) {
  IpEndpoint end;
  end.port = endpoint.port();
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  } else {
    end.family = IpFamily::v6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  }
  return end;
}

asio::ip::tcp::endpoint endpointOf(const IpEndpoint& end) {
  if (end.family == IpFamily::v4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(end.address.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), end.port};
  }
  return {asio::ip::address_v6(end.address), end.port};
}

}  // namespace qm
