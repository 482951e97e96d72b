// Waits for a time on the loop's clock: a sleep of the awaiting task, and a timer that several
// tasks may await and another may cancel.
#pragma once

#include <coroutine>
#include <cstddef>
#include <system_error>

#include "common/intrusive.h"
#include "tunnel/event/alarm.h"
#include "tunnel/event/wait.h"

namespace qm::event {

// `co_await sleepFor(d)`: std::error_code, operation_canceled when the chain is cancelled.
class Sleep : public WaitFor<Sleep>, private Alarm {
 public:
  Sleep(TimePoint due, Clock::duration delay, bool fromNow) : due_(due), delay_(delay), fromNow_(fromNow) {}

  void complete(int error) override {
    clear();
    Wait::complete(error);
  }

 private:
  friend class WaitFor<Sleep>;
  bool enter(std::coroutine_handle<> awaiting, Chain& chain);
  void ring() override { Wait::complete(0); }

  TimePoint due_;
  Clock::duration delay_;
  bool fromNow_;
};

inline Sleep sleepFor(Clock::duration delay) { return Sleep(TimePoint{}, delay, true); }
inline Sleep sleepUntil(TimePoint due) { return Sleep(due, {}, false); }

// A time that tasks await, as the engine's connection-limit pause does: one task waits, another
// cancels the wait when the limit has room again.
class Timer : private Alarm {
 public:
  explicit Timer(Loop& loop) : Alarm(loop) {}
  Timer(Loop& loop, Clock::duration after) : Timer(loop) { expiresAfter(after); }
  // Pending waits complete with operation_canceled.
  ~Timer() { cancel(); }

  // Sets the time; pending waits complete with operation_canceled.
  void expiresAt(TimePoint due);
  void expiresAfter(Clock::duration after);
  TimePoint expiry() const { return expiry_; }
  // Completes every pending wait with operation_canceled; the time stays. How many there were.
  size_t cancel();

  class Waiting : public WaitFor<Waiting> {
   public:
    explicit Waiting(Timer& timer) : timer_(&timer) {}

   private:
    friend class WaitFor<Waiting>;
    bool enter(std::coroutine_handle<> awaiting, Chain& chain);
    Timer* timer_;
  };
  // `co_await timer.wait()`: std::error_code; completes at once when the time has passed.
  Waiting wait() { return Waiting(*this); }

 private:
  void ring() override;
  size_t completeAll(int error);

  TimePoint expiry_{};
  IntrusiveLink waiters_;
};

}  // namespace qm::event
