// Periodic heap trimming of a worker process.
#include "tunnel/event/heaptrim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qm {
namespace {

constexpr std::chrono::seconds kTrimInterval{2};

std::atomic<uint64_t> activity{0};

}  // namespace

void noteHeapActivity() { activity.fetch_add(1, std::memory_order_relaxed); }

net::awaitable<void> trimHeapForEver() {
  net::Timer timer(co_await asio::this_coro::executor);
  uint64_t seen = activity.load(std::memory_order_relaxed);
  for (;;) {
    timer.expires_after(kTrimInterval);
    co_await timer.async_wait(net::useTuple);
    const uint64_t now = activity.load(std::memory_order_relaxed);
    if (now == seen) continue;
    seen = now;
    ::malloc_trim(0);
  }
}

}  // namespace qm
