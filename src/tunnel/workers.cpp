// Worker threads, one io_context each, as many as the CPUs this process may run on.
#include "tunnel/workers.h"

#include <sched.h>

namespace qm {

size_t affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

Workers::Workers(size_t count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    // One thread runs each context, which lets Asio skip most of its locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // A context makes its poll, event and timer descriptors with its first socket. Made here,
    // at start-up, so that a full descriptor table cannot keep a worker from taking its first
    // connection (Asio throws there, and the accepted descriptor would be lost with it).
    net::Socket first(*contexts_.back());
  }
}

Workers::~Workers() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& thread : threads_) thread.join();
}

void Workers::start() {
  for (auto& ctx : contexts_) {
    threads_.emplace_back([io = ctx.get()] { io->run(); });
  }
}

}  // namespace qm
