// The loop's coroutine type: a lazy task that starts when awaited and resumes its awaiter when it
// ends, with the exception it ended by rethrown at the awaiter. It allocates its frame and
// nothing else.
//
// The awaiter starts the task on its own stack, from its await_suspend, and goes on at once when
// the task has ended without suspending; a task that ends later resumes its awaiter by symmetric
// transfer. So a run of awaits that end at once costs no stack however long it is, at every
// optimisation level: g++ makes a symmetric transfer a tail call only at -O2 and without
// AddressSanitizer's use-after-scope checks, and with neither the stack would grow by every
// await. What grows the stack is the depth of a chain of tasks awaiting one another.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "tunnel/event/wait.h"

namespace qm::event {

template <class T>
class Task;

namespace detail {

class Detached;
template <class T>
struct Settle;

// What every task's promise holds: whom to resume at the end, and the chain it runs on. The
// result, if any, comes on top; an exception goes into the chain.
class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      PromiseBase& promise = self.promise();
      // Started inline and ended before suspending: the awaiter goes on by itself.
      if (promise.chain_ & kInline) return std::noop_coroutine();
      if (promise.continuation_) return promise.continuation_;
      Chain& chain = *promise.chain();
      if (chain.finish) return chain.finish(chain);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { chain()->exception = std::current_exception(); }

  Chain* chain() const { return reinterpret_cast<Chain*>(chain_ & ~kInline); }
  void startOn(Chain& chain, std::coroutine_handle<> continuation) {
    chain_ = reinterpret_cast<uintptr_t>(&chain);
    continuation_ = continuation;
  }

  // Runs a task started with startOn until it first suspends or ends, on the caller's stack:
  // whether it has ended.
  template <class Promise>
  static bool runInline(std::coroutine_handle<Promise> task) {
    PromiseBase& promise = task.promise();
    promise.chain_ |= kInline;
    task.resume();
    if (task.done()) return true;
    promise.chain_ &= ~kInline;
    return false;
  }

 private:
  // The low bit of the chain's address, free by its alignment, says the task runs inline.
  static constexpr uintptr_t kInline = 1;
  static_assert(alignof(Chain) > 1);

  std::coroutine_handle<> continuation_;
  uintptr_t chain_ = 0;
};

template <class T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  T take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaited once: runs the task on the awaiting task's chain, returns its value or rethrows.
  auto operator co_await() noexcept { return Awaiter{handle_}; }

 private:
  friend promise_type;
  friend class detail::Detached;
  template <class U>
  friend struct detail::Settle;
  template <class A, class B>
  friend class Race;

  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle() const { return handle_; }

  struct Awaiter {
    Handle task;
    bool await_ready() noexcept { return false; }
    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
      task.promise().startOn(*awaiting.promise().chain(), awaiting);
      return !detail::PromiseBase::runInline(task);
    }
    T await_resume() {
      Chain& chain = *task.promise().chain();
      if (chain.exception) std::rethrow_exception(std::exchange(chain.exception, nullptr));
      return task.promise().take();
    }
  };

  Handle handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}

// Awaits a task and hands back the exception it ended by instead of throwing it.
template <class T>
struct Settle {
  typename Task<T>::Handle task;
  bool await_ready() noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    task.promise().startOn(*awaiting.promise().chain(), awaiting);
    return !PromiseBase::runInline(task);
  }
  std::exception_ptr await_resume() noexcept { return std::exchange(task.promise().chain()->exception, nullptr); }
};

// Reads the awaiting task's chain without suspending.
struct OwnChain {
  Chain* chain = nullptr;
  bool await_ready() noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    chain = awaiting.promise().chain();
    return false;
  }
};

struct ThisLoop : OwnChain {
  Loop& await_resume() noexcept { return chain->loop(); }
};

struct Cancelled : OwnChain {
  bool await_resume() noexcept { return chain->cancelled(); }
};

}  // namespace detail

// `co_await thisLoop()`: the loop the awaiting task runs on.
inline detail::ThisLoop thisLoop() noexcept { return {}; }

// `co_await cancelled()`: whether the awaiting task's chain has been cancelled (a race it ran
// in has been decided against it). Bind the result before testing it: g++ 12 miscompiles `!`
// applied straight to a co_await.
inline detail::Cancelled cancelled() noexcept { return {}; }

}  // namespace qm::event
