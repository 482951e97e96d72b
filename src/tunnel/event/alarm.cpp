// Points in time on the loop's clock: the alarms and their heap.
#include "tunnel/event/alarm.h"

#include "tunnel/event/loop.h"

namespace qm::event {

void Alarm::setAt(TimePoint due) {
  if (set()) loop_->alarms_.remove(*this);
  loop_->alarms_.insert(*this, due);
}

void Alarm::clear() {
  if (set()) loop_->alarms_.remove(*this);
}

void AlarmHeap::insert(Alarm& alarm, TimePoint due) {
  alarm.due_ = due;
  alarm.order_ = nextOrder_++;
  heap_.push_back(&alarm);
  alarm.index_ = static_cast<uint32_t>(heap_.size() - 1);
  siftUp(alarm.index_);
}

void AlarmHeap::remove(Alarm& alarm) {
  const uint32_t index = alarm.index_;
  alarm.index_ = Alarm::kUnset;
  Alarm* const last = heap_.back();
  heap_.pop_back();
  if (last == &alarm) return;
  place(index, *last);
  siftUp(index);
  siftDown(last->index_);
}

void AlarmHeap::ringDue(TimePoint now) {
  const uint64_t setBefore = nextOrder_;
  while (!heap_.empty() && heap_.front()->due_ <= now && heap_.front()->order_ < setBefore) {
    Alarm& alarm = *heap_.front();
    remove(alarm);
    alarm.ring();
  }
}

void AlarmHeap::place(uint32_t index, Alarm& alarm) {
  heap_[index] = &alarm;
  alarm.index_ = index;
}

void AlarmHeap::siftUp(uint32_t index) {
  Alarm& alarm = *heap_[index];
  while (index > 0) {
    const uint32_t parent = (index - 1) / 2;
    if (!before(alarm, *heap_[parent])) break;
    place(index, *heap_[parent]);
    index = parent;
  }
  place(index, alarm);
}

void AlarmHeap::siftDown(uint32_t index) {
  Alarm& alarm = *heap_[index];
  const auto size = static_cast<uint32_t>(heap_.size());
  for (;;) {
    uint32_t child = 2 * index + 1;
    if (child >= size) break;
    if (child + 1 < size && before(*heap_[child + 1], *heap_[child])) ++child;
    if (!before(*heap_[child], alarm)) break;
    place(index, *heap_[child]);
    index = child;
  }
  place(index, alarm);
}

}  // namespace qm::event
