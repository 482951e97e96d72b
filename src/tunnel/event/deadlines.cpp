// Coarse deadlines of a worker's connections: the timer wheel and its nodes.
#include "tunnel/event/deadlines.h"

#include <algorithm>
#include <chrono>

namespace qm {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

int64_t steadySeconds() {
  return std::chrono::duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Deadline::arm(int32_t seconds) {
  disarm();
  expired_ = false;
  if (seconds <= 0) return;
  period_ = seconds;
  touched_ = wheel_->now();
  // The second now falls in has begun already: one more, so that a full period passes.
  due_ = touched_ + seconds + 1;
  wheel_->insert(*this);
  wheel_->armedOne();
}

void Deadline::touch() {
  if (armed()) touched_ = wheel_->now();
}

void Deadline::disarm() {
  if (!armed()) return;
  unlink();
  --wheel_->armed_;
}

DeadlineWheel::DeadlineWheel(event::Loop& loop) : ticks_(steadySeconds) { timer_.emplace(loop, *this); }

DeadlineWheel::DeadlineWheel(TickSource ticks) : ticks_(ticks), processed_(ticks()) {}

DeadlineWheel::~DeadlineWheel() {
  for (IntrusiveLink& slot : slots_) {
    while (slot.linked()) slot.next()->unlink();
  }
}

void DeadlineWheel::insert(Deadline& deadline) {
  deadline.linkBefore(slots_[static_cast<uint64_t>(deadline.due_) % kSlots]);
}

void DeadlineWheel::armedOne() {
  ++armed_;
  if (running_ || !timer_) return;
  // Nothing was armed since the timer stopped, so the slots passed meanwhile are empty.
  processed_ = now();
  running_ = true;
  scheduleTick();
}

void DeadlineWheel::scheduleTick() { timer_->setAt(steady_clock::time_point(seconds(processed_ + 1))); }

void DeadlineWheel::onTick() {
  expireUpTo(now());
  if (armed_ == 0) {
    running_ = false;
    return;
  }
  scheduleTick();
}

void DeadlineWheel::expireUpTo(int64_t tick) {
  if (tick <= processed_) return;
  // After a long stall every slot is visited once; each deadline says whether it is due.
  const int64_t first = std::max(processed_ + 1, tick - static_cast<int64_t>(kSlots) + 1);
  processed_ = tick;
  for (int64_t second = first; second <= tick; ++second) {
    IntrusiveLink& slot = slots_[static_cast<uint64_t>(second) % kSlots];
    if (!slot.linked()) continue;
    // The slot's deadlines move to a list of this visit first: those put back, and whatever
    // an action arms or disarms, then change no list being walked.
    IntrusiveLink visit;
    visit.linkBefore(slot);
    slot.unlink();
    while (visit.linked()) {
      auto& deadline = static_cast<Deadline&>(*visit.next());
      deadline.unlink();
      if (deadline.due_ <= tick) {
        const int64_t touchedDue = deadline.touched_ + deadline.period_ + 1;
        if (touchedDue > tick) {
          deadline.due_ = touchedDue;
        } else {
          --armed_;
          deadline.expired_ = true;
          deadline.action_(deadline.context_);
          continue;
        }
      }
      insert(deadline);
    }
  }
}

}  // namespace qm
