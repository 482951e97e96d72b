// The listener task of one tunnel.
#pragma once

#include "config/model.h"
#include "tunnel/net.h"
#include "tunnel/workers.h"

namespace qm {

// Builds the tunnel's TLS contexts, listens on its one socket and accepts for ever, handing
// each connection to the next worker. Returns only when the tunnel cannot start.
net::awaitable<void> initTunnel(Tunnel tunnel, Workers& workers);

}  // namespace qm
