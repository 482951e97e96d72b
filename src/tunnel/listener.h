// The listener task of one tunnel.
#pragma once

#include "config/model.h"
#include "tunnel/net.h"
#include "tunnel/workers.h"

namespace qm {

// Builds the tunnel's TLS contexts and listens on its one socket, then hands the socket to a
// worker whose accept loop serves it for ever, giving each connection to the workers in turn.
// Returns once the tunnel is served or could not start.
net::awaitable<void> initTunnel(Tunnel tunnel, Workers& workers);

}  // namespace qm
