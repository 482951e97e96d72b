// Detached tasks: a task started on the loop that nothing awaits, with a completion that runs
// however it ended (the engine finishes a connection's record there).
#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "tunnel/event/loop.h"
#include "tunnel/event/task.h"

namespace qm::event {
namespace detail {

// The frame that owns a spawned task: the root of its chain, and the completion.
class Detached {
 public:
  class promise_type : public SpawnedTask {
   public:
    template <class... Args>
    explicit promise_type(Loop& loop, Args&&...) : chain_(loop) {}
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;

    Detached get_return_object() noexcept { return Detached{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Only the completion can throw here: a fault of the program, not of a connection.
    void unhandled_exception() noexcept { std::terminate(); }

    Chain* chain() { return &chain_; }

    // Queues the first resume of the frame.
    void launch(Loop& loop) {
      frame = Handle::from_promise(*this);
      start_.prepare(frame, chain_);
      loop.launch(*this, start_);
    }

   private:
    struct Start : Wait {
      void prepare(std::coroutine_handle<> handle, Chain& chain) { begin(handle, chain); }
    };

    Chain chain_;
    Start start_;
  };
  using Handle = std::coroutine_handle<promise_type>;

  template <class F>
  static Detached run(Loop&, Task<void> task, F onDone) {
    // A local, so that the task's frame goes before the chain it runs on: the parameters of a
    // coroutine outlive its promise.
    Task<void> body = std::move(task);
    std::exception_ptr escaped = co_await Settle<void>{body.handle()};
    onDone(std::move(escaped));
  }

  Handle handle;
};

}  // namespace detail

// Starts the task in the loop's next pass. onDone(std::exception_ptr) runs once it has ended,
// with the exception it ended by, if any; its frame and locals are gone by then. A task still
// running when the loop is destroyed is destroyed with it, without its completion.
template <class F>
void spawn(Loop& loop, Task<void> task, F&& onDone) {
  detail::Detached::run<std::decay_t<F>>(loop, std::move(task), std::forward<F>(onDone)).handle.promise().launch(loop);
}

// A task that cannot fail: an exception that ends it ends the process.
inline void spawn(Loop& loop, Task<void> task) {
  spawn(loop, std::move(task), [](std::exception_ptr escaped) {
    if (escaped) std::rethrow_exception(escaped);
  });
}

}  // namespace qm::event
