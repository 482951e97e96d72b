// The accept loops of a worker: every tunnel's listening socket, and the connections taken.
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "tunnel/deadlines.h"
#include "tunnel/limits.h"
#include "tunnel/plan.h"

namespace qm {

// A tunnel ready to serve: its plan and its listening socket, made before any worker starts,
// so that every worker process inherits both.
struct ListeningTunnel {
  std::unique_ptr<TunnelPlan> plan;
  UniqueFd fd;
  bool ipv6 = false;
};

// What a worker brings to its accept loops, living as long as the worker.
struct WorkerPlace {
  bool sharedWithOthers = false;  // other worker processes accept on the same sockets
  size_t index = 0;               // the worker's share in `counts`
  const ConnectionCounts* counts = nullptr;  // mapped when some tunnel has a connection limit
  DeadlineWheel* deadlines = nullptr;        // the time-outs of the worker's connections
};

// Starts an accept loop per tunnel on this worker's context, which also runs the connections
// it takes. Fails when the worker cannot take its own copy of a listening socket.
Error serveTunnels(asio::io_context& io, const std::vector<ListeningTunnel>& tunnels, const WorkerPlace& place);

}  // namespace qm
