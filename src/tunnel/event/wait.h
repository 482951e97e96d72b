// What the loop's waits are made of: the chain of tasks a wait belongs to, and the node that
// carries a suspended task from what it waits on to the loop's run queue.
#pragma once

#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <system_error>

#include "common/intrusive.h"

namespace qm::event {

class Loop;

// What a chain's cancellation ends early: the wait its innermost task is suspended in.
class Cancellable {
 public:
  virtual void cancel() = 0;

 protected:
  Cancellable() = default;
  Cancellable(const Cancellable&) = default;
  Cancellable& operator=(const Cancellable&) = default;
  ~Cancellable() = default;
};

// The tasks that await one another down to one suspended wait: a spawned task and all it
// awaits, or one side of a race. Cancelled, its pending wait ends at once and every later wait
// of it fails at once with operation_canceled, so that it unwinds without waiting for anything.
// A chain outlives every frame that runs on it.
class Chain {
 public:
  Chain() = default;
  explicit Chain(Loop& loop) : loop_(&loop) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Makes a chain that has not run ready for a new start.
  void reset(Loop& loop, bool cancelled) {
    loop_ = &loop;
    cancelled_ = cancelled;
  }

  Loop& loop() const { return *loop_; }
  bool cancelled() const { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    if (pending_) pending_->cancel();
  }

  // The wait the chain is suspended in, for its cancellation.
  void suspendIn(Cancellable& wait) { pending_ = &wait; }
  void resumedFrom(const Cancellable& wait) {
    if (pending_ == &wait) pending_ = nullptr;
  }

  // An exception on its way from a task's end to the task that awaits it. One chain has at most
  // one in flight, since a task's end resumes its awaiter at once: kept here, it costs no frame
  // a slot of its own.
  std::exception_ptr exception;
  // What a task that no task awaits resumes when it ends (a side of a race); null: nothing.
  using Finish = std::coroutine_handle<> (*)(Chain& chain);
  Finish finish = nullptr;

 private:
  Loop* loop_ = nullptr;
  Cancellable* pending_ = nullptr;
  bool cancelled_ = false;
};

// A suspended task's place: first in the list of what it waits for (a descriptor's readers, a
// timer's waiters), then in the loop's run queue with the error it is to complete with. A wait
// lives in the awaiting frame, as the awaiter of its co_await, so waiting allocates nothing;
// a frame destroyed while it waits takes the wait out of every list.
class Wait : public IntrusiveLink, public Cancellable {
 public:
  Wait() = default;
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Ends a wait still waiting with operation_canceled; one already queued keeps its result.
  void cancel() override {
    if (state_ == State::waiting) complete(ECANCELED);
  }
  // Queues the task to run, to resume with `error` (0: success, else an errno value).
  virtual void complete(int error);

  bool waiting() const { return state_ == State::waiting; }

 protected:
  ~Wait() {
    unlink();
    if (chain_) chain_->resumedFrom(*this);
  }

  // Takes the awaiting task in; false (and the wait fails at once) when its chain is cancelled.
  bool begin(std::coroutine_handle<> handle, Chain& chain) {
    handle_ = handle;
    chain_ = &chain;
    if (!chain.cancelled()) return true;
    error_ = ECANCELED;
    return false;
  }
  // The task is suspended now, in this wait.
  void suspended() {
    state_ = State::waiting;
    chain_->suspendIn(*this);
  }
  std::error_code end() {
    if (chain_) chain_->resumedFrom(*this);
    state_ = State::idle;
    if (error_ == 0) return {};
    return {error_, std::generic_category()};
  }

  Chain* chain() const { return chain_; }
  void fail(int error) { error_ = error; }
  // A byte of the node's padding for the derived wait (a readiness wait's direction).
  uint8_t detail() const { return detail_; }
  void setDetail(uint8_t detail) { detail_ = detail; }

 private:
  friend class Loop;

  enum class State : uint8_t { idle, waiting, queued };

  std::coroutine_handle<> handle_;
  Chain* chain_ = nullptr;
  int error_ = 0;
  State state_ = State::idle;
  uint8_t detail_ = 0;
};

// The awaiter a wait is: it suspends the task unless Derived::enter(awaiting, chain) finds it
// done at once, and resumes it with the wait's error.
template <class Derived>
class WaitFor : public Wait {
 public:
  bool await_ready() noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    return static_cast<Derived*>(this)->enter(awaiting, *awaiting.promise().chain());
  }
  std::error_code await_resume() noexcept { return end(); }
};

}  // namespace qm::event
