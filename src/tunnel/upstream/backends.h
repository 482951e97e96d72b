// The backends of a tunnel: the list its plan holds, and their states shared by every worker.
//
// A connect side dials its own address first and then the further "backends", in the order
// the balance gives. A dial that fails marks its backend down for every worker; without
// health checks it is up again kDownFor later, with them when a check passes. The order of a
// dial always holds every backend: the ones up in balance order, then the ones down in
// balance order, so that a tunnel whose marks are all stale still reaches a backend that has
// come back instead of refusing without a dial.
//
// The supervisor maps one block per set of workers before it forks them (and the checker
// process). Per backend it holds the time it is down until, the latest check and each
// worker's count of open connections, each worker's on cache lines of its own; per tunnel a
// round-robin cursor. Everything is lock-free atomics.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sharedmap.h"
#include "config/model.h"
#include "tunnel/event/address.h"

namespace qm {

struct Backend {
  std::string host;     // without brackets; empty means this machine ("localhost")
  uint16_t port = 0;
  std::string address;  // "host:port", IPv6 in brackets: for messages and the access log
  std::optional<SocketAddress> numeric;  // set when host is a numeric address: dialled as it stands
  Error unusable;       // an address that cannot be dialled ("invalid port"); every dial fails with it
};

enum class Balance { failover, roundRobin, leastConnections };

// A ceiling on a health check's time-out when the connect side has none.
inline constexpr std::chrono::seconds kMostCheckTimeout{10};

// What a plan holds of its connect side's backends.
struct BackendPlan {
  std::vector<Backend> list;  // the connect side's own address and port first, then "backends"
  Balance balance = Balance::failover;
  int32_t checkIntervalSeconds = 0;  // 0: no health checks
  // A check's bound: the connect side's dial time-out, else the interval up to kMostCheckTimeout.
  int32_t checkTimeoutSeconds = 0;
};

// Parses each address once; validation has refused the words and ports a file may not hold,
// except for the connect side's own port, which fails its dials as it always has.
BackendPlan planBackends(const TCPConnect& connect);

// A tunnel's share of the block.
struct BackendLayout {
  size_t backends = 1;
  bool checked = false;  // health checks bring its backends back, not the time
};

BackendLayout layoutOf(const BackendPlan& plan);

// The monotonic clock in nanoseconds, the same in every process.
int64_t monotonicNow();

struct CheckResult {
  bool checked = false;  // no check has ended yet
  bool passed = false;
  int64_t at = 0;        // monotonic nanoseconds
};

class BackendStates {
 public:
  // How long a backend of a tunnel without health checks stays down after a failed dial.
  static constexpr std::chrono::seconds kDownFor{10};
  // The down-until time of a backend that only a passing check brings back.
  static constexpr int64_t kUntilChecked = std::numeric_limits<int64_t>::max();

  BackendStates() = default;  // no block: no tunnel or no worker

  // A zeroed block (every backend up, nothing open), shared with the processes forked afterwards.
  static Result<BackendStates> map(const std::vector<BackendLayout>& tunnels, size_t workers);

  bool mapped() const { return block_.mapped(); }
  size_t tunnels() const { return tunnels_.size(); }
  size_t backends(size_t tunnel) const { return tunnels_[tunnel].backends; }

  // The backends in the order this connection tries them. Round-robin and least-connections
  // move the tunnel's cursor on, which spreads equal counts over the backends. Empty when no
  // block is mapped.
  std::vector<size_t> dialOrder(size_t tunnel, Balance balance, int64_t now) const;

  // A dial failed: down for kDownFor, or until a check passes when the tunnel is checked.
  void markDown(size_t tunnel, size_t backend, int64_t now) const;
  void markUp(size_t tunnel, size_t backend) const;
  bool isUp(size_t tunnel, size_t backend, int64_t now) const;

  // For the checker: the result is kept and the backend marked by it.
  void recordCheck(size_t tunnel, size_t backend, bool passed, int64_t now) const;
  CheckResult lastCheck(size_t tunnel, size_t backend) const;

  void connectionOpened(size_t tunnel, size_t backend, size_t worker) const;
  void connectionClosed(size_t tunnel, size_t backend, size_t worker) const;
  // Every worker's count, read one after another.
  int32_t openConnections(size_t tunnel, size_t backend) const;
  // For the supervisor, once the worker has ended: its connections ended with it.
  void forgetWorker(size_t worker) const;

 private:
  struct Slot;
  struct Sorted {
    std::vector<size_t> order;
    size_t up = 0;  // the first `up` of `order` are up
  };

  Sorted upThenDown(size_t tunnel, int64_t now) const;
  Slot& slot(size_t tunnel, size_t backend) const;
  std::atomic<uint64_t>& cursor(size_t tunnel) const;
  std::atomic<int32_t>& count(size_t tunnel, size_t backend, size_t worker) const;

  struct TunnelShare {
    size_t backends = 0;
    size_t first = 0;  // its first backend's place among every tunnel's
    bool checked = false;
  };

  SharedMapping block_;
  std::vector<TunnelShare> tunnels_;
  size_t workers_ = 0;
  size_t slotsOffset_ = 0;   // bytes from the cursors to the backends' slots
  size_t countsOffset_ = 0;  // bytes to the first worker's counts
  size_t countStride_ = 0;   // bytes from one worker's counts to the next: cache lines apart
};

}  // namespace qm
