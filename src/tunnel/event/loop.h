// A worker's event loop: a run queue of tasks ready to go on, the descriptors registered with
// the poller and what their events said, the alarms of the waits bounded in time, and the turns
// that keep one task from holding the others back.
//
// One pass of the loop resumes the tasks that were ready when it began, in the order they became
// ready; a task readied during the pass, or one that yields, runs in the next. Between passes the
// loop takes the poller's events (without waiting while tasks are ready) and rings the alarms
// due. An event only sets readiness bits and queues waiters; no task runs inside the poller's or
// the alarms' phase, so a descriptor closed by a task never meets an event of the same batch.
#pragma once

#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "common/intrusive.h"
#include "tunnel/event/alarm.h"
#include "tunnel/event/poller.h"
#include "tunnel/event/wait.h"

namespace qm::event {

class Descriptor;

// What the loop keeps of a spawned task: its frame, destroyed with the loop if it is still there.
class SpawnedTask : public IntrusiveLink {
 public:
  SpawnedTask() = default;
  SpawnedTask(const SpawnedTask&) = delete;
  SpawnedTask& operator=(const SpawnedTask&) = delete;
  ~SpawnedTask() { unlink(); }

  std::coroutine_handle<> frame;
};

class Loop {
 public:
  explicit Loop(std::unique_ptr<Poller> poller);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Destroys the frames of the spawned tasks that have not ended, without their completions.
  ~Loop();

  // Runs until stop() or until no spawned task is left; a failing poller ends it with its error.
  std::error_code run();
  // The same, for at most `limit` on the loop's clock.
  std::error_code runFor(Clock::duration limit);
  // Runs what is ready, with the events and alarms already due, without waiting, until nothing is
  // ready; how many tasks were resumed.
  size_t poll();
  // Makes the running call above return after the pass it is in.
  void stop() { stopped_ = true; }

  TimePoint now() const { return poller_->now(); }

  // Whether a task other than the running one is ready to run: free to ask at every step.
  bool othersReady() const { return ready_.linked() || passing_.linked(); }
  // The same, also counting the tasks that due alarms and the poller's events (taken without
  // waiting, and queued) would make ready: one system call when none is queued, so ask it every
  // few hundred KiB moved rather than at every step. The alarms due ring inside this call.
  bool othersWaiting();

  struct Yield : Wait {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
      begin(awaiting, *awaiting.promise().chain());
      complete(0);
    }
    void await_resume() noexcept { end(); }
  };
  // `co_await loop.yield()`: the task goes on after every task ready now, at the back of the queue.
  Yield yield() noexcept { return Yield(); }

  // Starts a spawned task in the next pass (spawn.h).
  void launch(SpawnedTask& task, Wait& start);
  // Puts a completed wait at the back of the run queue.
  void schedule(Wait& wait);

  // Events whose descriptor was closed (and its number perhaps reused) since they were reported.
  uint64_t staleEvents() const { return staleEvents_; }

 private:
  friend class Alarm;
  friend class Descriptor;

  std::error_code runUntil(const TimePoint* end);
  size_t runPass();
  std::error_code takeEvents(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds nextTimeout(const TimePoint* end) const;
  void dispatch(const PollEvent& event);

  // The descriptor table, by descriptor number: the owner of each number now, and the
  // generation it was registered with, which every event's cookie carries.
  uint64_t enroll(Descriptor& descriptor, int fd);
  void leave(int fd) { byFd_[static_cast<size_t>(fd)] = nullptr; }
  void moved(int fd, Descriptor& to) { byFd_[static_cast<size_t>(fd)] = &to; }

  std::unique_ptr<Poller> poller_;
  IntrusiveLink ready_;    // queued for the next pass, in order
  IntrusiveLink passing_;  // what the pass in progress has still to resume
  IntrusiveLink spawned_;  // tasks spawned and not ended
  AlarmHeap alarms_;
  std::vector<Descriptor*> byFd_;
  uint32_t generation_ = 0;
  uint64_t staleEvents_ = 0;
  bool stopped_ = false;
  std::array<PollEvent, 128> events_{};
};

}  // namespace qm::event
