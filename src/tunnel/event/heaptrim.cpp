// Periodic heap trimming of a worker process.
#include "tunnel/event/heaptrim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tunnel/event/timer.h"

namespace qm {
namespace {

constexpr std::chrono::seconds kTrimInterval{2};

std::atomic<uint64_t> activity{0};

}  // namespace

void noteHeapActivity() { activity.fetch_add(1, std::memory_order_relaxed); }

event::Task<void> trimHeapForEver() {
  uint64_t seen = activity.load(std::memory_order_relaxed);
  for (;;) {
    if (const std::error_code ec = co_await event::sleepFor(kTrimInterval); ec) co_return;
    const uint64_t now = activity.load(std::memory_order_relaxed);
    if (now == seen) continue;
    seen = now;
    ::malloc_trim(0);
  }
}

}  // namespace qm
