// The listen side's read of a PROXY header from a client socket, before anything else is read
// from it, and the socket's ends in the header's terms.
#pragma once

#include <sys/socket.h>

#include "common/error.h"
#include "tunnel/event/address.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/task.h"
#include "tunnel/proxy/header.h"

namespace qm {

// The header, or the error that closes the connection ("PROXY header: ...").
using ProxyRead = Result<ProxyHeader>;

// Reads a header of the mode's versions from the start of the stream and takes exactly its
// bytes: whatever the client sent after it (a ClientHello, payload) stays in the socket for
// the TLS layer or the relay. A header sent a byte at a time is read as well. It sets no time
// limit of its own: the caller's deadline shuts the socket down, which ends the wait.
event::Task<ProxyRead> readProxyHeader(event::Descriptor& socket, ProxyMode mode);

// An IPv4 or IPv6 socket address in the header's terms, and back.
IpEndpoint ipEndpointOf(const sockaddr_storage& address);
SocketAddress socketAddressOf(const IpEndpoint& end);

}  // namespace qm
