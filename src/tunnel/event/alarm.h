// Points in time on the loop's clock and what happens at each: a binary min-heap of alarms,
// the earliest first and alarms due at the same time in the order they were set.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qm::event {

class Loop;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// One point in time, usually a member of the wait or timer it bounds. It must not move while set.
class Alarm {
 public:
  Alarm() = default;
  explicit Alarm(Loop& loop) : loop_(&loop) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { clear(); }

  void bind(Loop& loop) { loop_ = &loop; }
  // Rings at `due` or later; setting it again replaces the earlier time.
  void setAt(TimePoint due);
  void clear();
  bool set() const { return index_ != kUnset; }
  TimePoint due() const { return due_; }

 protected:
  Loop& loop() const { return *loop_; }
  // Called once per setting, from the loop's timer phase: it may queue tasks, never run one.
  virtual void ring() = 0;

 private:
  friend class AlarmHeap;
  static constexpr uint32_t kUnset = UINT32_MAX;

  Loop* loop_ = nullptr;
  TimePoint due_{};
  uint64_t order_ = 0;  // among alarms due at the same time
  uint32_t index_ = kUnset;
};

class AlarmHeap {
 public:
  void insert(Alarm& alarm, TimePoint due);
  void remove(Alarm& alarm);
  bool empty() const { return heap_.empty(); }
  const Alarm& earliest() const { return *heap_.front(); }
  // Rings every alarm due at `now`, but none set while it does so (one set for a time already
  // past rings at the next call): an alarm that sets itself again cannot hold the loop.
  void ringDue(TimePoint now);

 private:
  static bool before(const Alarm& a, const Alarm& b) {
    return a.due_ < b.due_ || (a.due_ == b.due_ && a.order_ < b.order_);
  }
  void place(uint32_t index, Alarm& alarm);
  void siftUp(uint32_t index);
  void siftDown(uint32_t index);

  std::vector<Alarm*> heap_;
  uint64_t nextOrder_ = 0;
};

}  // namespace qm::event
