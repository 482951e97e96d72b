// A worker's event loop: the run queue, the passes, the poller's events and the alarms.
#include "tunnel/event/loop.h"

#include <algorithm>

#include "tunnel/event/descriptor.h"

namespace qm::event {
namespace {

// Turns completions into resumptions: completing a wait only queues it, and runPass alone resumes
// it, so no task runs from inside the code that completes its wait. runUntil alternates a pass
// with a bounded wait for events and the due alarms, while poll does the same with a zero
// time-out. Events reach their descriptor through byFd_, checked against a generation packed into
// the cookie.
constexpr std::chrono::nanoseconds kNoLimit{-1};

// Moves every node of `from` to `to`, which is empty, in their order.
void takeAll(IntrusiveLink& from, IntrusiveLink& to) {
  if (!from.linked()) return;
  // The ring from, A, B becomes from, A, B, to; unlinking from then leaves A, B headed by to, at
  // the same cost for any length.
  to.linkBefore(from);
  from.unlink();
}

}  // namespace

void Wait::complete(int error) {
  error_ = error;
  state_ = State::queued;
  chain_->loop().schedule(*this);
}

Loop::Loop(std::unique_ptr<Poller> poller) : poller_(std::move(poller)) {}

Loop::~Loop() {
  // A frame destroyed takes its waits out of every list, its descriptors out of the table.
  while (spawned_.linked()) static_cast<SpawnedTask*>(spawned_.next())->frame.destroy();
}

void Loop::launch(SpawnedTask& task, Wait& start) {
  task.linkBefore(spawned_);
  start.complete(0);
}

void Loop::schedule(Wait& wait) {
  // The wait may still stand in another list, and one link can be in only one.
  wait.unlink();
  wait.linkBefore(ready_);
}

std::error_code Loop::run() { return runUntil(nullptr); }

std::error_code Loop::runFor(Clock::duration limit) {
  const TimePoint end = now() + limit;
  return runUntil(&end);
}

size_t Loop::poll() {
  size_t resumed = 0;
  while (!stopped_) {
    if (takeEvents(std::chrono::nanoseconds(0))) break;
    alarms_.ringDue(now());
    const size_t ran = runPass();
    resumed += ran;
    if (ran == 0 && !ready_.linked()) break;
  }
  stopped_ = false;
  return resumed;
}

std::error_code Loop::runUntil(const TimePoint* end) {
  std::error_code failed;
  for (;;) {
    runPass();
    if (stopped_ || (!spawned_.linked() && !ready_.linked())) break;
    if (end && now() >= *end) break;
    if ((failed = takeEvents(nextTimeout(end)))) break;
    alarms_.ringDue(now());
  }
  // Cleared on the way out, so a stop() ends one run; made before the run, it still lets the first
  // pass go by.
  stopped_ = false;
  return failed;
}

size_t Loop::runPass() {
  // The tasks readied while the pass runs go to ready_, for the next one.
  takeAll(ready_, passing_);
  size_t resumed = 0;
  while (passing_.linked()) {
    auto& wait = static_cast<Wait&>(*passing_.next());
    // Unlinked and idle before the resume, which may start this wait again or destroy the frame
    // holding it; nothing here touches it afterwards.
    wait.unlink();
    wait.state_ = Wait::State::idle;
    ++resumed;
    wait.handle_.resume();
  }
  return resumed;
}

std::chrono::nanoseconds Loop::nextTimeout(const TimePoint* end) const {
  if (ready_.linked()) return std::chrono::nanoseconds(0);
  if (alarms_.empty() && !end) return kNoLimit;
  TimePoint until = alarms_.empty() ? *end : alarms_.earliest().due();
  if (end) until = std::min(until, *end);
  // An alarm 5 ms off and an end 3 ms off give 3 ms; an overdue one gives 0, since a negative
  // time-out would wait without limit.
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(until - now()));
}

std::error_code Loop::takeEvents(std::chrono::nanoseconds timeout) {
  const Polled polled = poller_->wait(events_, timeout);
  for (size_t i = 0; i < polled.count; ++i) dispatch(events_[i]);
  return polled.error;
}

bool Loop::othersWaiting() {
  if (othersReady()) return true;
  alarms_.ringDue(now());
  if (!ready_.linked()) takeEvents(std::chrono::nanoseconds(0));
  return othersReady();
}

uint64_t Loop::enroll(Descriptor& descriptor, int fd) {
  const auto index = static_cast<size_t>(fd);
  // With 8 slots, fd 8 grows the table to 16 and fd 20 to 21.
  if (index >= byFd_.size()) byFd_.resize(std::max(index + 1, byFd_.size() * 2), nullptr);
  byFd_[index] = &descriptor;
  descriptor.generation_ = ++generation_;
  return static_cast<uint64_t>(descriptor.generation_) << 32 | static_cast<uint32_t>(fd);
}

void Loop::dispatch(const PollEvent& event) {
  const auto index = static_cast<size_t>(static_cast<uint32_t>(event.cookie));
  const auto generation = static_cast<uint32_t>(event.cookie >> 32);
  Descriptor* const owner = index < byFd_.size() ? byFd_[index] : nullptr;
  // If fd 7 was enrolled as generation 3 and again as 4, a late event with cookie
  // 0x0000000300000007 finds the new owner but not its generation, and is dropped.
  if (!owner || owner->generation_ != generation) {
    ++staleEvents_;
    return;
  }
  owner->onEvents(event.events);
}

}  // namespace qm::event
