// The metrics' counters: the blocks shared by the daemon and its workers.
#include "tunnel/observe/counters.h"

#include <algorithm>
#include <new>
#include <utility>

namespace qm {
namespace {

// Processes share these; an atomic that took a lock would take it in one process only.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

// Indexed by the enumerator's value, so the names must stand in the order of ConnectionEnd. Too
// few of them would still compile and leave empty names at the end, while one too many is refused.
constexpr std::array<std::string_view, kConnectionEnds> kEndNames{
    "closed",  "client-error", "backend-error", "handshake-failed", "handshake-timeout",
    "idle-timeout", "denied", "proxy-header", "dial-failed", "stopped"};

constexpr auto relaxed = std::memory_order_relaxed;

// The first bound not below the value picks the bucket, so a bound belongs to its own bucket. A
// handshake of 3 ms (0.003 s) passes 0.001 and 0.0025 and lands in bucket 2, up to 0.005; one of
// 12 s passes every bound and gets index 13, the +Inf bucket.
template <size_t Bounds>
void observe(Histogram<Bounds>& histogram, const std::array<double, Bounds>& bounds, int64_t nanos) {
  const double seconds = static_cast<double>(std::max<int64_t>(nanos, 0)) / 1e9;
  const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  histogram.buckets[bucket].fetch_add(1, relaxed);
  histogram.count.fetch_add(1, relaxed);
  // Clamped before the cast: a negative duration made unsigned would add a huge number to the sum.
  histogram.sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(nanos, 0)), relaxed);
}

// Each element is loaded on its own while the writer may go on counting, so the result is no
// snapshot of one instant.
template <size_t N>
void addAll(std::array<uint64_t, N>& into, const std::array<std::atomic<uint64_t>, N>& from) {
  for (size_t i = 0; i < N; ++i) into[i] += from[i].load(relaxed);
}

template <size_t N>
void addAll(std::array<uint64_t, N>& into, const std::array<uint64_t, N>& from) {
  for (size_t i = 0; i < N; ++i) into[i] += from[i];
}

}  // namespace

std::string_view endName(ConnectionEnd end) { return kEndNames[static_cast<size_t>(end)]; }

// The counterpart of opened(): one call for each, or the active count drifts.
void TunnelCounters::ended(ConnectionEnd end, int64_t durationNanos) {
  connections[static_cast<size_t>(end)].fetch_add(1, relaxed);
  active.fetch_sub(1, relaxed);
  observe(durations, kDurationBuckets, durationNanos);
}

void TunnelCounters::handshaken(int64_t nanos) { observe(handshakes, kHandshakeBuckets, nanos); }

void CounterTotals::add(const TunnelCounters& counters, bool withActive) {
  addAll(connections, counters.connections);
  if (withActive) active += counters.active.load(relaxed);
  bytesToBackend += counters.bytesToBackend.load(relaxed);
  bytesToClient += counters.bytesToClient.load(relaxed);
  addAll(handshakeBuckets, counters.handshakes.buckets);
  handshakeCount += counters.handshakes.count.load(relaxed);
  handshakeSumNanos += counters.handshakes.sumNanos.load(relaxed);
  addAll(durationBuckets, counters.durations.buckets);
  durationCount += counters.durations.count.load(relaxed);
  durationSumNanos += counters.durations.sumNanos.load(relaxed);
}

void CounterTotals::add(const CounterTotals& other) {
  addAll(connections, other.connections);
  active += other.active;
  bytesToBackend += other.bytesToBackend;
  bytesToClient += other.bytesToClient;
  addAll(handshakeBuckets, other.handshakeBuckets);
  handshakeCount += other.handshakeCount;
  handshakeSumNanos += other.handshakeSumNanos;
  addAll(durationBuckets, other.durationBuckets);
  durationCount += other.durationCount;
  durationSumNanos += other.durationSumNanos;
}

Result<StatsRegion> StatsRegion::map(size_t tunnels, size_t workers) {
  StatsRegion region;
  const size_t bytes = tunnels * workers * sizeof(TunnelCounters);
  // No tunnels or no workers is no error: the result is an unmapped region, which callers tell by
  // mapped().
  if (bytes == 0) return {};
  auto block = SharedMapping::map(bytes, "map the metrics counters");
  if (block.error) return {{}, block.error};
  region.block_ = std::move(block.value);
  region.tunnels_ = tunnels;
  region.workers_ = workers;
  auto* counters = static_cast<TunnelCounters*>(region.block_.data());
  for (size_t i = 0; i < tunnels * workers; ++i) new (counters + i) TunnelCounters();
  return {std::move(region), {}};
}

// Worker-major: one worker's blocks lie together.
TunnelCounters& StatsRegion::at(size_t tunnel, size_t worker) const {
  // With 3 tunnels, tunnel 1 of worker 2 is block 2 * 3 + 1 = 7. Neither index is checked here.
  return static_cast<TunnelCounters*>(block_.data())[worker * tunnels_ + tunnel];
}

// This also wipes the active count and the last dial, so whatever must survive has to be added to
// other totals first.
void StatsRegion::clearWorker(size_t worker) const {
  for (size_t t = 0; t < tunnels_; ++t) {
    TunnelCounters* block = &at(t, worker);
    block->~TunnelCounters();
    new (block) TunnelCounters();
  }
}

}  // namespace qm
