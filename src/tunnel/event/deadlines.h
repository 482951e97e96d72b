// Coarse deadlines of a worker's connections: one timer wheel per worker, so that a bounded wait
// costs a connection a node in its own frame rather than a timer of its own.
//
// The wheel is a ring of intrusive lists with one-second slots. A deadline is linked into the
// slot of the second it falls due in; one steady timer, running only while some deadline is
// armed, visits the slot of each second that has passed and runs the action of every deadline
// due there (usually: shut the connection's socket down, so that its pending waits complete).
// Arming, touching and disarming are constant time and allocate nothing; a deadline fires
// between its period and one second after it, never early.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/intrusive.h"
#include "tunnel/event/alarm.h"

namespace qm {

class DeadlineWheel;

// One bounded wait, usually a member or local of the coroutine frame it bounds. It must not
// move while armed (it cannot be copied or moved at all) and must not outlive its wheel.
class Deadline : private IntrusiveLink {
 public:
  // What expiry does, called once from the wheel's timer with the context given. It must not
  // destroy the deadline; waits it ends complete later, from the loop's run queue.
  using Action = void (*)(void* context);

  Deadline(DeadlineWheel& wheel, Action action, void* context) : wheel_(&wheel), action_(action), context_(context) {}
  ~Deadline() { disarm(); }

  // Falls due `seconds` from now; re-arming replaces the earlier time and clears `expired`.
  // A period of 0 or less disarms.
  void arm(int32_t seconds);
  // Moves the due time to the period after now, for deadlines that bound a quiet spell: it
  // records the second only, and the wheel re-files the deadline when its old time comes.
  void touch();
  void disarm();

  bool armed() const { return linked(); }
  // Whether the action has run since the last arm.
  bool expired() const { return expired_; }

 private:
  friend class DeadlineWheel;

  DeadlineWheel* wheel_;
  Action action_;
  void* context_;
  int64_t due_ = 0;      // the second the wheel looks at this deadline
  int64_t touched_ = 0;  // the second of the last arm or touch
  int32_t period_ = 0;
  bool expired_ = false;
};

class DeadlineWheel {
 public:
  // Whole seconds of a monotonic clock.
  using TickSource = int64_t (*)();

  // Driven by an alarm on the loop, by the monotonic clock (the loop's own with epoll).
  explicit DeadlineWheel(event::Loop& loop);
  // Driven by its owner: time is what `ticks` says and deadlines expire only in expireUpTo.
  explicit DeadlineWheel(TickSource ticks);
  DeadlineWheel(const DeadlineWheel&) = delete;
  DeadlineWheel& operator=(const DeadlineWheel&) = delete;
  // Unlinks the deadlines still armed.
  ~DeadlineWheel();

  // Runs the actions of every deadline due at `tick` or before.
  void expireUpTo(int64_t tick);

  size_t armedCount() const { return armed_; }
  // Whether the wheel's alarm is set on the loop, as it is only while some deadline is armed.
  bool ticking() const { return timer_ && timer_->set(); }
  int64_t now() const { return ticks_(); }

  // Slots of the ring: a deadline further ahead waits for its round in the slot of its second.
  static constexpr size_t kSlots = 256;

 private:
  friend class Deadline;

  void insert(Deadline& deadline);  // into the slot of its due second
  void armedOne();                  // starts the timer when it is not running
  void scheduleTick();
  void onTick();

  // The wheel's alarm on the loop, set only while some deadline is armed.
  class Ticker final : public event::Alarm {
   public:
    Ticker(event::Loop& loop, DeadlineWheel& wheel) : Alarm(loop), wheel_(wheel) {}

   private:
    void ring() override { wheel_.onTick(); }
    DeadlineWheel& wheel_;
  };

  std::array<IntrusiveLink, kSlots> slots_;
  TickSource ticks_;
  std::optional<Ticker> timer_;
  int64_t processed_ = 0;  // the last second whose slot was visited
  size_t armed_ = 0;
  bool running_ = false;
};

}  // namespace qm
