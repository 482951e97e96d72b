// The counters behind the metrics: per worker process and tunnel, in memory shared with the
// daemon, which sums them when the endpoint is asked.
//
// Each worker writes only its own block (one writer: relaxed atomics, no lock, no shared cache
// line between workers); the daemon reads every block. A block outlives its worker: when a
// worker ends, the daemon folds the block's counters into its own totals before a replacement
// starts on a zeroed block, so counters never go back, also across a reload.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/sharedmap.h"

namespace qm {

// How a connection ended: the access log's `end` values, in this order.
enum class ConnectionEnd : uint8_t {
  Closed,
  ClientError,
  BackendError,
  HandshakeFailed,
  HandshakeTimeout,
  IdleTimeout,
  Denied,
  ProxyHeader,
  DialFailed,
  Stopped,
};
inline constexpr size_t kConnectionEnds = 10;

// "closed", "client-error", ... as the access log and the metrics' `end` label write them.
std::string_view endName(ConnectionEnd end);

// Upper bounds of the histogram buckets, in seconds; an implicit +Inf bucket follows.
// Handshakes: 1 ms to 10 s. Connections: 10 ms to 1 day.
inline constexpr std::array<double, 13> kHandshakeBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr std::array<double, 14> kDurationBuckets{0.01, 0.05,  0.1,   0.5,   1,     5,     10,
                                                         60,   300,   1800,  3600,  21600, 43200, 86400};

// A histogram of one writer: per-bucket counts (not cumulative; the last is +Inf), the count
// and the sum of the observations in nanoseconds.
template <size_t Bounds>
struct Histogram {
  std::array<std::atomic<uint64_t>, Bounds + 1> buckets{};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sumNanos{0};
};

// One worker's counts for one tunnel. Only that worker writes them.
struct alignas(64) TunnelCounters {
  std::array<std::atomic<uint64_t>, kConnectionEnds> connections{};  // by ConnectionEnd
  std::atomic<int64_t> active{0};          // open now; not folded when the worker ends
  std::atomic<uint64_t> bytesToBackend{0};
  std::atomic<uint64_t> bytesToClient{0};
  Histogram<kHandshakeBuckets.size()> handshakes;
  Histogram<kDurationBuckets.size()> durations;
  // The worker's last dial of the backend: when (monotonic nanoseconds, 0: none yet) and whether
  // it failed; the latest over all workers says whether the backend is up.
  std::atomic<int64_t> lastDialNanos{0};
  std::atomic<uint32_t> lastDialFailed{0};

  // The writer's updates: relaxed, since only the sum seen by a reader matters.
  void opened() { active.fetch_add(1, std::memory_order_relaxed); }
  void ended(ConnectionEnd end, int64_t durationNanos);  // also the active count back down
  void handshaken(int64_t nanos);
  void sentToBackend(uint64_t bytes) { bytesToBackend.fetch_add(bytes, std::memory_order_relaxed); }
  void sentToClient(uint64_t bytes) { bytesToClient.fetch_add(bytes, std::memory_order_relaxed); }
  void dialled(bool failed, int64_t monotonicNanos) {
    lastDialFailed.store(failed ? 1 : 0, std::memory_order_relaxed);
    lastDialNanos.store(monotonicNanos, std::memory_order_relaxed);
  }
};

// Plain totals, for the daemon's sums and its record of ended workers.
struct CounterTotals {
  std::array<uint64_t, kConnectionEnds> connections{};
  int64_t active = 0;
  uint64_t bytesToBackend = 0;
  uint64_t bytesToClient = 0;
  std::array<uint64_t, kHandshakeBuckets.size() + 1> handshakeBuckets{};
  uint64_t handshakeCount = 0;
  uint64_t handshakeSumNanos = 0;
  std::array<uint64_t, kDurationBuckets.size() + 1> durationBuckets{};
  uint64_t durationCount = 0;
  uint64_t durationSumNanos = 0;

  // Adds what `counters` hold now; the active count only with `withActive`.
  void add(const TunnelCounters& counters, bool withActive);
  void add(const CounterTotals& other);
};

// The blocks of one set of workers: tunnels x workers, mapped shared before they fork.
class StatsRegion {
 public:
  StatsRegion() = default;  // nothing mapped: nothing counted

  static Result<StatsRegion> map(size_t tunnels, size_t workers);

  bool mapped() const { return block_.mapped(); }
  size_t tunnels() const { return tunnels_; }
  size_t workers() const { return workers_; }
  TunnelCounters& at(size_t tunnel, size_t worker) const;
  // For the daemon, once the worker in that place has ended: its blocks zeroed for the next.
  void clearWorker(size_t worker) const;

 private:
  SharedMapping block_;
  size_t tunnels_ = 0;
  size_t workers_ = 0;
};

}  // namespace qm
