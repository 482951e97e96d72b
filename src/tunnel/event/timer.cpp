// Waits for a time on the loop's clock: sleeps and timers.
#include "tunnel/event/timer.h"

#include "tunnel/event/loop.h"

namespace qm::event {

bool Sleep::enter(std::coroutine_handle<> awaiting, Chain& chain) {
  if (!begin(awaiting, chain)) return false;
  bind(chain.loop());
  setAt(fromNow_ ? chain.loop().now() + delay_ : due_);
  suspended();
  return true;
}

void Timer::expiresAt(TimePoint due) {
  cancel();
  expiry_ = due;
  setAt(due);
}

void Timer::expiresAfter(Clock::duration after) { expiresAt(loop().now() + after); }

size_t Timer::cancel() { return completeAll(ECANCELED); }

void Timer::ring() { completeAll(0); }

size_t Timer::completeAll(int error) {
  size_t completed = 0;
  for (; waiters_.linked(); ++completed) static_cast<Wait&>(*waiters_.next()).complete(error);
  return completed;
}

bool Timer::Waiting::enter(std::coroutine_handle<> awaiting, Chain& chain) {
  if (!begin(awaiting, chain)) return false;
  if (timer_->expiry_ <= chain.loop().now()) return false;
  linkBefore(timer_->waiters_);
  suspended();
  return true;
}

}  // namespace qm::event
