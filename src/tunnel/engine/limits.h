// Connection limits of tunnels, counted over every worker process.
//
// The supervisor maps one shared block before it forks the workers. Each worker counts its own
// connections of each tunnel in a share of its own, and a tunnel's count is the sum of the
// shares; when a worker dies the supervisor zeroes its shares as it reaps it, so connections
// that died with a killed worker are not counted for ever. Everything is lock-free atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "common/sharedmap.h"

namespace qm {

class ConnectionCounts {
 public:
  // Below the limit this long before a tunnel that reaches it again is reported again.
  static constexpr std::chrono::seconds kReportAgainAfter{60};

  ConnectionCounts() = default;  // no block: no tunnel has a limit

  // A zeroed block, shared with the processes forked afterwards.
  static Result<ConnectionCounts> map(size_t tunnels, size_t workers);

  bool mapped() const { return block_.mapped(); }
  std::atomic<int32_t>& share(size_t tunnel, size_t worker) const;
  // Every worker's share, read one after another.
  int32_t total(size_t tunnel) const;
  // For the supervisor, once the worker has ended: its connections ended with it.
  void forgetWorker(size_t worker) const;
  // The tunnel was seen at its limit at `now` (monotonic nanoseconds, the same in every
  // process). True for exactly one sighting of each spell at the limit that follows at least
  // kReportAgainAfter below it (or none before), whichever worker saw it.
  bool sawAtLimit(size_t tunnel, int64_t now) const;

 private:
  std::atomic<int64_t>& lastSeenAtLimit(size_t tunnel) const;

  SharedMapping block_;
  size_t tunnels_ = 0;
  size_t workers_ = 0;
  size_t shareStride_ = 0;  // bytes from one worker's shares to the next: a cache line apart
};

// One worker's side of one tunnel's limit: it takes a place before each accept and gives it
// back when the connection ends (or the accept took none).
class ConnectionGate {
 public:
  ConnectionGate(const ConnectionCounts& counts, size_t tunnel, size_t worker, int32_t limit)
      : counts_(counts), own_(counts.share(tunnel, worker)), tunnel_(tunnel), limit_(limit) {}

  // A place for one more connection, or false at the limit. Sequentially consistent: of two
  // workers that take the last place at once, at least one sees the other and gives it back.
  bool reserve() {
    own_.fetch_add(1);
    if (counts_.total(tunnel_) <= limit_) return true;
    own_.fetch_sub(1);
    return false;
  }
  void release() { own_.fetch_sub(1); }
  bool atLimit() const { return counts_.total(tunnel_) >= limit_; }
  // See ConnectionCounts::sawAtLimit.
  bool sawAtLimit(int64_t now) const { return counts_.sawAtLimit(tunnel_, now); }
  int32_t limit() const { return limit_; }

 private:
  const ConnectionCounts& counts_;
  std::atomic<int32_t>& own_;
  size_t tunnel_;
  int32_t limit_;
};

}  // namespace qm
