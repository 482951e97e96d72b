// Connection limits of tunnels: the block shared by the supervisor and its workers.
#include "tunnel/engine/limits.h"

#include <new>
#include <utility>

namespace qm {
namespace {

// Processes share these; an atomic that took a lock would take it in one process only.
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

constexpr size_t kCacheLine = 64;

size_t roundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

// The block: a 64-bit time per tunnel, then each worker's shares, one 32-bit count per tunnel,
// each worker's on cache lines of its own, since a worker writes its shares at every accept.
Result<ConnectionCounts> ConnectionCounts::map(size_t tunnels, size_t workers) {
  ConnectionCounts counts;
  counts.tunnels_ = tunnels;
  counts.workers_ = workers;
  counts.shareStride_ = roundUp(tunnels * sizeof(std::atomic<int32_t>), kCacheLine);
  const size_t times = roundUp(tunnels * sizeof(std::atomic<int64_t>), kCacheLine);
  const size_t bytes = times + workers * counts.shareStride_;
  if (bytes == 0) return {};
  auto block = SharedMapping::map(bytes, "map the connection counts");
  if (block.error) return {{}, block.error};
  counts.block_ = std::move(block.value);
  for (size_t t = 0; t < tunnels; ++t) new (&counts.lastSeenAtLimit(t)) std::atomic<int64_t>(0);
  for (size_t w = 0; w < workers; ++w) {
    for (size_t t = 0; t < tunnels; ++t) new (&counts.share(t, w)) std::atomic<int32_t>(0);
  }
  return {std::move(counts), {}};
}

std::atomic<int64_t>& ConnectionCounts::lastSeenAtLimit(size_t tunnel) const {
  return static_cast<std::atomic<int64_t>*>(block_.data())[tunnel];
}

std::atomic<int32_t>& ConnectionCounts::share(size_t tunnel, size_t worker) const {
  const size_t times = roundUp(tunnels_ * sizeof(std::atomic<int64_t>), kCacheLine);
  char* shares = static_cast<char*>(block_.data()) + times + worker * shareStride_;
  return reinterpret_cast<std::atomic<int32_t>*>(shares)[tunnel];
}

int32_t ConnectionCounts::total(size_t tunnel) const {
  int32_t sum = 0;
  for (size_t w = 0; w < workers_; ++w) sum += share(tunnel, w).load();
  return sum;
}

void ConnectionCounts::forgetWorker(size_t worker) const {
  if (!mapped() || worker >= workers_) return;
  for (size_t t = 0; t < tunnels_; ++t) share(t, worker).store(0);
}

bool ConnectionCounts::sawAtLimit(size_t tunnel, int64_t now) const {
  // Every sighting moves the time on, so the time left is that of the spell's last sighting;
  // the exchange gives the earlier time to one worker only.
  const int64_t before = lastSeenAtLimit(tunnel).exchange(now);
  const int64_t quiet = std::chrono::nanoseconds(kReportAgainAfter).count();
  return before == 0 || now - before >= quiet;
}

}  // namespace qm
