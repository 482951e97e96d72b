// Two tasks run against each other: the first to end wins, the other is cancelled and awaited
// to its end before the race returns, so that nothing of the loser outlives it (a dial bounded
// by a time-out: `co_await race(dial(...), sleepFor(limit))`).
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "tunnel/event/task.h"

namespace qm::event {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Awaited: std::variant<A, B> (std::monostate for void) holding the winner's value, or the
// winner's exception rethrown; whatever the loser ended with is dropped. Cancelling the chain
// that awaits the race cancels both sides.
template <class A, class B>
class [[nodiscard]] Race final : public Cancellable {
 public:
  using Value = std::variant<RaceValue<A>, RaceValue<B>>;

  Race(Task<A> a, Task<B> b) : a_(std::move(a)), b_(std::move(b)) {}
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;
  ~Race() {
    if (outer_) outer_->resumedFrom(*this);
  }

  bool await_ready() noexcept { return false; }

  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    outer_ = awaiting.promise().chain();
    racer_ = awaiting;
    for (uint8_t i = 0; i < 2; ++i) {
      sides_[i].race = this;
      sides_[i].index = i;
      sides_[i].finish = &Race::finished;
      sides_[i].reset(outer_->loop(), outer_->cancelled());
    }
    a_.handle().promise().startOn(sides_[0], nullptr);
    b_.handle().promise().startOn(sides_[1], nullptr);
    outer_->suspendIn(*this);
    // Each runs to its first wait, or to its end, here; with both ended the racer goes on.
    if (detail::PromiseBase::runInline(a_.handle())) ended(sides_[0]);
    if (detail::PromiseBase::runInline(b_.handle())) ended(sides_[1]);
    return ended_ < 2;
  }

  Value await_resume() {
    outer_->resumedFrom(*this);
    Side& winner = sides_[winner_];
    if (winner.exception) std::rethrow_exception(std::exchange(winner.exception, nullptr));
    if (winner_ == 0) return Value(std::in_place_index<0>, take(a_));
    return Value(std::in_place_index<1>, take(b_));
  }

  void cancel() override {
    for (Side& side : sides_) side.cancel();
  }

 private:
  struct Side : Chain {
    Race* race = nullptr;
    uint8_t index = 0;
  };

  template <class T>
  static RaceValue<T> take(Task<T>& task) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return task.handle().promise().take();
    }
  }

  // The end of a side: the first decides the race and cancels the other.
  void ended(Side& side) {
    if (winner_ < 0) {
      winner_ = static_cast<int8_t>(side.index);
      sides_[1 - side.index].cancel();
    }
    ++ended_;
  }

  // A side that ended after a suspension: the second resumes the task that awaits the race.
  static std::coroutine_handle<> finished(Chain& chain) {
    Side& side = static_cast<Side&>(chain);
    Race& race = *side.race;
    race.ended(side);
    if (race.ended_ < 2) return std::noop_coroutine();
    return race.racer_;
  }

  // The sides outlive the tasks' frames: members are destroyed in the reverse order.
  Side sides_[2];
  Task<A> a_;
  Task<B> b_;
  std::coroutine_handle<> racer_;
  Chain* outer_ = nullptr;
  int8_t winner_ = -1;
  uint8_t ended_ = 0;
};

template <class A, class B>
Race<A, B> race(Task<A> a, Task<B> b) {
  return Race<A, B>(std::move(a), std::move(b));
}

}  // namespace qm::event
