// The accept loops of a worker: every tunnel's listening socket, and the connections taken.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "tunnel/engine/limits.h"
#include "tunnel/engine/plan.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/loop.h"
#include "tunnel/observe/accesslog.h"
#include "tunnel/observe/counters.h"
#include "tunnel/upstream/backends.h"

namespace qm {

// A tunnel ready to serve: its plan and its listening socket, made before any worker starts,
// so that every worker process inherits both.
struct ListeningTunnel {
  std::unique_ptr<TunnelPlan> plan;
  UniqueFd fd;
};

// What a worker brings to its accept loops, living as long as the worker.
struct WorkerPlace {
  bool sharedWithOthers = false;  // other worker processes accept on the same sockets
  size_t index = 0;               // the worker's share in `counts`
  const ConnectionCounts* counts = nullptr;  // mapped when some tunnel has a connection limit
  DeadlineWheel* deadlines = nullptr;        // the time-outs of the worker's connections
  const StatsRegion* stats = nullptr;        // mapped when the metrics are served; tunnels in order
  AccessLogForm accessLog = AccessLogForm::none;
  // Mapped when some tunnel has further backends or health checks; tunnels in order.
  const BackendStates* backends = nullptr;
};

struct TunnelGate;

// A worker's accept loops, and the count of the connections they took: a graceful stop closes
// the loops' sockets and lets the worker end once its last connection has. Lives as long as
// the worker's loop.
class WorkerListeners {
 public:
  using Idle = std::function<void()>;

  WorkerListeners();
  ~WorkerListeners();
  WorkerListeners(const WorkerListeners&) = delete;
  WorkerListeners& operator=(const WorkerListeners&) = delete;

  // Starts an accept loop per tunnel on this worker's loop, which also runs the connections
  // it takes, logged and counted as `place` says. Fails when the worker cannot take its own
  // copy of a listening socket.
  Error serve(event::Loop& loop, const std::vector<ListeningTunnel>& tunnels, const WorkerPlace& place);

  // Closes this worker's copies of the listening sockets, so that its accept loops end; `idle`
  // runs once no connection is open, at once when none is. A second call changes nothing.
  void stopAccepting(Idle idle);

  // For a worker about to end: the record of every connection still open is written and
  // counted ("stopped").
  void endOpenConnections() { log_.stopAll(); }

  bool stopped() const { return stopped_; }
  void connectionStarted() { ++open_; }
  void connectionEnded();
  ConnectionLog& log() { return log_; }

 private:
  std::vector<std::unique_ptr<event::Descriptor>> acceptors_;
  // The tunnels' holds on their connection limits: here rather than in the accept loops, since
  // a connection still open when its loop ended on a graceful stop gives its place back.
  std::vector<std::unique_ptr<TunnelGate>> gates_;
  size_t open_ = 0;
  bool stopped_ = false;
  Idle idle_;
  ConnectionLog log_;  // the records of the open connections, when they are logged or counted
};

}  // namespace qm
