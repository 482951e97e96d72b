// The listener task of one tunnel, and the accept loops that serve it on the workers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "config/model.h"
#include "tunnel/connection.h"
#include "tunnel/net.h"

namespace qm {

// A tunnel ready to serve: its plan and its listening socket, made before any worker starts,
// so that every worker process inherits both.
struct ListeningTunnel {
  std::unique_ptr<TunnelPlan> plan;
  UniqueFd fd;
  std::string address;  // as configured, for reports
  bool ipv6 = false;
};

// Builds the tunnel's TLS contexts and listens on its one socket, adding it to `ready`; a
// tunnel that cannot start is reported and left out.
net::awaitable<void> initTunnel(Tunnel tunnel, std::vector<ListeningTunnel>& ready);

// Starts an accept loop per tunnel on this worker's context, which also runs the connections
// it takes. `sharedWithOthers`: other worker processes accept on the same sockets.
void serveTunnels(asio::io_context& io, const std::vector<ListeningTunnel>& tunnels, bool sharedWithOthers);

}  // namespace qm
