// Loops for tests of the event layer: a poller that the test feeds, and a task run to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tunnel/event/loop.h"
#include "tunnel/event/poller.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/task.h"

namespace qm::test {

// The events it reports are the ones queued; its clock moves only when the loop waits with
// nothing queued, by the wait's time-out. A loop on it runs the same sequence every time, and
// time-outs pass without being waited for.
class FakePoller final : public event::Poller {
 public:
  std::error_code add(int fd, uint64_t cookie) override;
  std::error_code remove(int fd) override;
  // Returns what is queued; with nothing queued the clock moves by the time-out, and a wait
  // without one fails (it would never end).
  event::Polled wait(std::span<event::PollEvent> out, std::chrono::nanoseconds timeout) override;
  Clock::time_point now() const override { return now_; }

  // Queues events for the descriptor registered as fd now.
  void push(int fd, uint32_t events) { pushCookie(cookieOf(fd), events); }
  void pushCookie(uint64_t cookie, uint32_t events) { queued_.push_back({cookie, events}); }
  uint64_t cookieOf(int fd) const { return registered_.at(fd); }
  bool registered(int fd) const { return registered_.count(fd) != 0; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  std::map<int, uint64_t> registered_;
  std::deque<event::PollEvent> queued_;
  Clock::time_point now_{std::chrono::hours(1)};
};

// A loop on a fake poller, the poller still at hand.
struct FakeLoop {
  FakePoller* poller;
  std::unique_ptr<event::Loop> loop;
};
FakeLoop fakeLoop();

// A loop on epoll, the real poller.
std::unique_ptr<event::Loop> epollLoop();

template <class T>
event::Task<void> keepValue(event::Task<T> task, std::optional<T>& into) {
  into.emplace(co_await task);
}

// Runs the task to its end and returns its value, or rethrows its exception; the test fails if
// the loop ends first (at most `bound` on the loop's clock).
template <class T>
T runTask(event::Loop& loop, event::Task<T> task, std::chrono::seconds bound = std::chrono::seconds(10)) {
  using Kept = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Kept> value;
  std::exception_ptr failure;
  bool ended = false;
  auto done = [&](std::exception_ptr escaped) {
    failure = escaped;
    ended = true;
  };
  if constexpr (std::is_void_v<T>) {
    event::spawn(loop, std::move(task), done);
  } else {
    event::spawn(loop, keepValue(std::move(task), value), done);
  }
  const std::error_code ec = loop.runFor(bound);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(ended) << "the task did not end";
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) {
    if (!value) throw std::runtime_error("the task did not end");
    return std::move(*value);
  }
}

}  // namespace qm::test
