// A task's turn on its loop: it goes on while no other task waits for the worker, and ends it
// (`co_await loop.yield()`) as soon as one does, so that a stream that never blocks delays any
// other task by one step, or by `pollEvery` bytes for a task whose event has not been taken yet.
#pragma once

#include <cstddef>

#include "tunnel/event/loop.h"

namespace qm::event {

class Turn {
 public:
  // Between two looks at the poller: a zero-timeout poll costs a system call.
  static constexpr size_t kPollEvery = 256 * 1024;

  explicit Turn(Loop& loop, size_t pollEvery = kPollEvery) : loop_(loop), pollEvery_(pollEvery) {}

  // After a step that moved `moved` bytes: whether to end the turn now. The run queue is looked
  // at every time, the poller every pollEvery bytes.
  bool over(size_t moved) {
    sinceLook_ += moved;
    if (loop_.othersReady()) return ended();
    if (sinceLook_ < pollEvery_) return false;
    sinceLook_ = 0;
    return loop_.othersWaiting() && ended();
  }

 private:
  bool ended() {
    sinceLook_ = 0;
    return true;
  }

  Loop& loop_;
  size_t pollEvery_;
  size_t sinceLook_ = 0;
};

}  // namespace qm::event
