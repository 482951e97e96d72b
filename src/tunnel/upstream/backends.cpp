// The backends of a tunnel: parsed once per plan, and their states in the block the workers share.
#include "tunnel/upstream/backends.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "tunnel/event/address.h"

namespace qm {
namespace {

// Processes share these; an atomic that took a lock would take it in one process only.
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

constexpr size_t kCacheLine = 64;

size_t roundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// The same parse a dial made of the "host:port" text, made once: a failure stays with the
// backend and fails its dials, as it did each one before.
Backend backendOf(const std::string& addr, int32_t port) {
  Backend backend;
  backend.address = joinHostPort(addr, port);
  auto split = splitHostPort(backend.address);
  if (split.error) {
    backend.host = addr;
    backend.unusable = split.error;
    return backend;
  }
  backend.host = std::move(split.value.host);
  backend.port = split.value.port;
  backend.numeric = numericAddress(backend.host, backend.port);
  return backend;
}

Balance balanceOf(const Extra<std::string>& word) {
  if (word && *word == "round-robin") return Balance::roundRobin;
  if (word && *word == "least-connections") return Balance::leastConnections;
  return Balance::failover;
}

// A group of the dial order turned by the tunnel's cursor: round-robin over whichever backends
// are in it. With counts (least-connections), fewest first, the turn deciding between equal ones.
void turnGroup(std::span<size_t> group, uint64_t turn, const std::vector<int32_t>& open) {
  if (group.size() < 2) return;
  std::rotate(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(turn % group.size()), group.end());
  if (open.empty()) return;
  std::stable_sort(group.begin(), group.end(), [&open](size_t a, size_t b) { return open[a] < open[b]; });
}

int32_t checkTimeout(int32_t interval, int32_t dialTimeout) {
  if (interval <= 0) return 0;
  if (dialTimeout > 0) return dialTimeout;
  return std::min(interval, static_cast<int32_t>(kMostCheckTimeout.count()));
}

}  // namespace

BackendPlan planBackends(const TCPConnect& connect) {
  BackendPlan plan;
  plan.list.push_back(backendOf(connect.Addr, connect.Port));
  if (connect.Backends) {
    for (const BackendAddress& further : *connect.Backends) plan.list.push_back(backendOf(further.Addr, further.Port));
  }
  plan.balance = balanceOf(connect.Balance);
  plan.checkIntervalSeconds = connect.CheckInterval && *connect.CheckInterval > 0 ? *connect.CheckInterval : 0;
  plan.checkTimeoutSeconds = checkTimeout(plan.checkIntervalSeconds, connect.Timeout);
  return plan;
}

BackendLayout layoutOf(const BackendPlan& plan) { return {plan.list.size(), plan.checkIntervalSeconds > 0}; }

int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A backend's state. The latest check is one value, so that a reader never sees the result of
// one check with the time of another: 0 none, the time when it passed, minus the time when it
// failed (monotonic times are positive).
struct BackendStates::Slot {
  std::atomic<int64_t> downUntil;  // 0: up
  std::atomic<int64_t> lastCheck;
};

// The block: each tunnel's cursor on a cache line of its own (every connection of every worker
// moves it), then the backends' slots, then each worker's counts, one 32-bit count per
// backend, each worker's on cache lines of its own.
Result<BackendStates> BackendStates::map(const std::vector<BackendLayout>& tunnels, size_t workers) {
  BackendStates states;
  size_t total = 0;
  for (const BackendLayout& layout : tunnels) {
    states.tunnels_.push_back(TunnelShare{layout.backends, total, layout.checked});
    total += layout.backends;
  }
  states.workers_ = workers;
  states.slotsOffset_ = tunnels.size() * kCacheLine;
  states.countsOffset_ = states.slotsOffset_ + roundUp(total * sizeof(Slot), kCacheLine);
  states.countStride_ = roundUp(total * sizeof(std::atomic<int32_t>), kCacheLine);
  if (tunnels.empty()) return {};
  auto block = SharedMapping::map(states.countsOffset_ + workers * states.countStride_, "map the backend states");
  if (block.error) return {{}, block.error};
  states.block_ = std::move(block.value);
  for (size_t t = 0; t < tunnels.size(); ++t) {
    new (&states.cursor(t)) std::atomic<uint64_t>(0);
    for (size_t b = 0; b < states.backends(t); ++b) {
      new (&states.slot(t, b)) Slot{{0}, {0}};
      for (size_t w = 0; w < workers; ++w) new (&states.count(t, b, w)) std::atomic<int32_t>(0);
    }
  }
  return {std::move(states), {}};
}

std::atomic<uint64_t>& BackendStates::cursor(size_t tunnel) const {
  return *reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(block_.data()) + tunnel * kCacheLine);
}

BackendStates::Slot& BackendStates::slot(size_t tunnel, size_t backend) const {
  auto* slots = reinterpret_cast<Slot*>(static_cast<char*>(block_.data()) + slotsOffset_);
  return slots[tunnels_[tunnel].first + backend];
}

std::atomic<int32_t>& BackendStates::count(size_t tunnel, size_t backend, size_t worker) const {
  char* counts = static_cast<char*>(block_.data()) + countsOffset_ + worker * countStride_;
  return reinterpret_cast<std::atomic<int32_t>*>(counts)[tunnels_[tunnel].first + backend];
}

// Up ones first, then down ones, each group in the configured order. Each state is read once:
// another worker may change it meanwhile, and every backend must be listed once.
BackendStates::Sorted BackendStates::upThenDown(size_t tunnel, int64_t now) const {
  const size_t total = backends(tunnel);
  Sorted sorted{std::vector<size_t>(total), 0};
  size_t down = total;
  for (size_t b = 0; b < total; ++b) {
    if (isUp(tunnel, b, now)) {
      sorted.order[sorted.up++] = b;
    } else {
      sorted.order[--down] = b;
    }
  }
  std::reverse(sorted.order.begin() + static_cast<std::ptrdiff_t>(down), sorted.order.end());
  return sorted;
}

std::vector<size_t> BackendStates::dialOrder(size_t tunnel, Balance balance, int64_t now) const {
  if (!mapped()) return {};
  if (backends(tunnel) == 1) return {0};  // nothing to choose: the cursor's line stays untouched
  Sorted sorted = upThenDown(tunnel, now);
  if (balance == Balance::failover) return std::move(sorted.order);
  const uint64_t turn = cursor(tunnel).fetch_add(1, std::memory_order_relaxed);
  std::vector<int32_t> open;
  if (balance == Balance::leastConnections) {
    for (size_t b = 0; b < backends(tunnel); ++b) open.push_back(openConnections(tunnel, b));
  }
  const auto split = sorted.order.begin() + static_cast<std::ptrdiff_t>(sorted.up);
  turnGroup(std::span(sorted.order.begin(), split), turn, open);
  turnGroup(std::span(split, sorted.order.end()), turn, open);
  return std::move(sorted.order);
}

void BackendStates::markDown(size_t tunnel, size_t backend, int64_t now) const {
  const int64_t until = tunnels_[tunnel].checked ? kUntilChecked : now + std::chrono::nanoseconds(kDownFor).count();
  slot(tunnel, backend).downUntil.store(until);
}

void BackendStates::markUp(size_t tunnel, size_t backend) const { slot(tunnel, backend).downUntil.store(0); }

bool BackendStates::isUp(size_t tunnel, size_t backend, int64_t now) const {
  if (!mapped()) return true;
  const int64_t until = slot(tunnel, backend).downUntil.load();
  return until == 0 || (until != kUntilChecked && now >= until);
}

void BackendStates::recordCheck(size_t tunnel, size_t backend, bool passed, int64_t now) const {
  slot(tunnel, backend).lastCheck.store(passed ? now : -now);
  if (passed) {
    markUp(tunnel, backend);
  } else {
    markDown(tunnel, backend, now);
  }
}

CheckResult BackendStates::lastCheck(size_t tunnel, size_t backend) const {
  if (!mapped()) return {};
  const int64_t last = slot(tunnel, backend).lastCheck.load();
  if (last == 0) return {};
  return {true, last > 0, last > 0 ? last : -last};
}

void BackendStates::connectionOpened(size_t tunnel, size_t backend, size_t worker) const {
  count(tunnel, backend, worker).fetch_add(1);
}

void BackendStates::connectionClosed(size_t tunnel, size_t backend, size_t worker) const {
  count(tunnel, backend, worker).fetch_sub(1);
}

int32_t BackendStates::openConnections(size_t tunnel, size_t backend) const {
  if (!mapped()) return 0;
  int32_t sum = 0;
  for (size_t w = 0; w < workers_; ++w) sum += count(tunnel, backend, w).load();
  return sum;
}

void BackendStates::forgetWorker(size_t worker) const {
  if (!mapped() || worker >= workers_) return;
  for (size_t t = 0; t < tunnels(); ++t) {
    for (size_t b = 0; b < backends(t); ++b) count(t, b, worker).store(0);
  }
}

}  // namespace qm
