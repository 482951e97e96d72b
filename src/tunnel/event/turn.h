// A task's turn on its loop: a task that never has to wait moves at least `pollEvery` bytes
// before it looks whether another task waits for the worker, and ends its turn
// (`co_await loop.yield()`) only when one does. A stream that never blocks thus delays any other
// task by one turn of pollEvery bytes at most, and costs nothing while it is alone; looking at
// every step instead made bulk streams that share a worker hand it over after every read, which
// cost up to a third more CPU per byte relayed (docs/performance.md).
#pragma once

#include <cstddef>

#include "tunnel/event/loop.h"

namespace qm::event {

class Turn {
 public:
  // The bytes of a turn, between two looks at the run queue and the poller (a zero-timeout poll
  // costs a system call).
  static constexpr size_t kPollEvery = 256 * 1024;

  explicit Turn(Loop& loop, size_t pollEvery = kPollEvery) : loop_(loop), pollEvery_(pollEvery) {}

  // After a step that moved `moved` bytes: whether to end the turn now. Once a turn's bytes have
  // moved, the run queue is looked at first and then the poller.
  bool over(size_t moved) {
    sinceLook_ += moved;
    if (sinceLook_ < pollEvery_) return false;
    sinceLook_ = 0;
    return loop_.othersReady() || loop_.othersWaiting();
  }

 private:

  Loop& loop_;
  size_t pollEvery_;
  size_t sinceLook_ = 0;
};

}  // namespace qm::event
