// The accept loops of a worker: every tunnel's listening socket, and the connections taken.
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "tunnel/plan.h"

namespace qm {

// A tunnel ready to serve: its plan and its listening socket, made before any worker starts,
// so that every worker process inherits both.
struct ListeningTunnel {
  std::unique_ptr<TunnelPlan> plan;
  UniqueFd fd;
  bool ipv6 = false;
};

// Starts an accept loop per tunnel on this worker's context, which also runs the connections
// it takes. `sharedWithOthers`: other worker processes accept on the same sockets. Fails when
// the worker cannot take its own copy of a listening socket.
Error serveTunnels(asio::io_context& io, const std::vector<ListeningTunnel>& tunnels, bool sharedWithOthers);

}  // namespace qm
