// The read of a PROXY header: a look at what has come, then only the header's bytes taken.
#include "tunnel/proxy/read.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
// pieces would have nothing new to wait for. A look that saw fewer bytes than it had room for saw
// all there were, and is the dry read the wait for more needs.
event::Task<ProxyRead> readProxyHeader(event::Descriptor& socket, ProxyMode mode) {
  // Room for the longest header the mode takes; a needMore verdict always leaves some free.
  std::vector<unsigned char> bytes(mode == ProxyMode::v1 ? kMaxProxyV1Line : kMaxProxyV2Header);
  size_t taken = 0;  // the first bytes of the header, already out of the socket
  for (;;) {
    const std::span<char> room(reinterpret_cast<char*>(bytes.data()) + taken, bytes.size() - taken);
    const event::ReadResult got = socket.recv(room, MSG_PEEK);
    if (got.end) co_return ProxyRead{{}, closedEarly()};
    if (got.error) co_return ProxyRead{{}, Error::fromCode(got.error, "PROXY header")};
    if (got.size > 0) {
      const size_t seen = taken + got.size;
      const ProxyParse parse = parseProxyHeader(std::span<const unsigned char>(bytes.data(), seen), mode);
      if (parse.status == ProxyParse::Status::invalid) co_return ProxyRead{{}, headerError(parse.reason)};
      const size_t wanted = parse.status == ProxyParse::Status::complete ? parse.header.length : seen;
      if (Error err = take(socket.fd(), bytes.data() + taken, wanted - taken)) co_return ProxyRead{{}, err};
      if (parse.status == ProxyParse::Status::complete) co_return ProxyRead{parse.header, {}};
      taken = seen;
    }
    if (!got.dry) continue;
    if (const std::error_code ec = co_await socket.waitReadable(*got.dry); ec) {
      co_return ProxyRead{{}, Error::fromCode(ec, "PROXY header")};
    }
  }
}

IpEndpoint ipEndpointOf(const sockaddr_storage& address) {
  IpEndpoint end;
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 in;
    std::memcpy(&in, &address, sizeof in);
    end.family = IpFamily::v6;
    end.port = ntohs(in.sin6_port);
    std::memcpy(end.address.data(), &in.sin6_addr, 16);
    return end;
  }
  sockaddr_in in;
  std::memcpy(&in, &address, sizeof in);
  end.port = ntohs(in.sin_port);
  std::memcpy(end.address.data(), &in.sin_addr, 4);
  return end;
}

SocketAddress socketAddressOf(const IpEndpoint& end) {
  SocketAddress address;
  if (end.family == IpFamily::v4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(end.port);
    std::memcpy(&in.sin_addr, end.address.data(), 4);
    std::memcpy(&address.storage, &in, sizeof in);
    address.size = sizeof in;
    return address;
  }
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(end.port);
  std::memcpy(&in.sin6_addr, end.address.data(), 16);
  std::memcpy(&address.storage, &in, sizeof in);
  address.size = sizeof in;
  return address;
}

}  // namespace qm
