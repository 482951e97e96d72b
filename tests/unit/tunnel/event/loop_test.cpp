// The loop's run queue and turns: the order tasks run in, and the bound on how long a task that
// never blocks keeps another from running. Driven by the fake poller, so every run is the same.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <string>
#include <vector>

#include "support/eventloop.h"
#include "tunnel/event/descriptor.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"
#include "tunnel/event/turn.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

Task<void> logs(Loop& loop, std::string& log, const char* name, bool yields) {
  log += name;
  if (!yields) co_return;
  co_await loop.yield();
  log += name;
}

TEST(Loop, RunsTasksInTheOrderTheyBecameReadyAndAYieldGoesLast) {
  test::FakeLoop fake = test::fakeLoop();
  std::string log;
  spawn(*fake.loop, logs(*fake.loop, log, "a", true));
  spawn(*fake.loop, logs(*fake.loop, log, "b", true));
  spawn(*fake.loop, logs(*fake.loop, log, "c", false));
  EXPECT_FALSE(fake.loop->run());
  EXPECT_EQ(log, "abcab");
}

Task<void> sleeps(Clock::duration delay) { co_await sleepFor(delay); }

Task<void> stops(Loop& loop) {
  co_await sleepFor(5s);
  loop.stop();
}

TEST(Loop, RunForEndsAtItsTimeAndStopEndsRun) {
  test::FakeLoop fake = test::fakeLoop();
  spawn(*fake.loop, sleeps(1h));
  const TimePoint start = fake.loop->now();
  EXPECT_FALSE(fake.loop->runFor(10s));
  EXPECT_EQ(fake.loop->now() - start, 10s);
  spawn(*fake.loop, stops(*fake.loop));
  EXPECT_FALSE(fake.loop->run());
  EXPECT_EQ(fake.loop->now() - start, 15s);
}

// What a turn test sees: the hog's steps, and the step at which the other task was served.
struct Steps {
  int steps = 0;
  int yields = 0;
  int servedAt = -1;
};

constexpr size_t kStep = 64 * 1024;  // bytes a step of the hog moves
constexpr int kLimit = 10'000;       // bounds every run

// Never blocks: moves kStep bytes per step, ending its turn only when the Turn says so. At step
// `arriveAt` it calls `arrive` (the other task's event comes, its time passes, it is spawned).
template <class Arrive>
Task<void> hog(Loop& loop, Steps& steps, int arriveAt, Arrive arrive) {
  Turn turn(loop);
  while (steps.steps < kLimit && (steps.servedAt < 0 || steps.steps < steps.servedAt + 8)) {
    if (++steps.steps == arriveAt) arrive();
    if (turn.over(kStep)) {
      ++steps.yields;
      co_await loop.yield();
    }
  }
}

Task<void> served(Steps& steps) {
  steps.servedAt = steps.steps;
  co_return;
}

Task<void> servedOnEvent(Descriptor& descriptor, Steps& steps) {
  uint64_t count = 0;
  const ReadResult got = descriptor.read({reinterpret_cast<char*>(&count), sizeof count});
  EXPECT_TRUE(got.dry);
  if (!got.dry) co_return;
  if (const std::error_code ec = co_await descriptor.waitReadable(*got.dry); ec) ADD_FAILURE() << ec.message();
  steps.servedAt = steps.steps;
}

Task<void> servedAfter(Clock::duration delay, Steps& steps) {
  co_await sleepFor(delay);
  steps.servedAt = steps.steps;
}

// A task that never blocks delays another by at most one turn: the steps up to its next look
// (Turn::kPollEvery bytes), whether the other is in the run queue or waits for an event or a
// time that has come meanwhile.
TEST(Turn, ATaskThatNeverBlocksDelaysAnotherByOneTurnAtMost) {
  constexpr int kArrive = 101;
  constexpr int kLookEvery = static_cast<int>(Turn::kPollEvery / kStep);
  enum class Other { spawned, event, time };
  struct Case {
    const char* name;
    Other other;
    int bound;  // steps from the arrival to the other's turn
  };
  for (const Case& c : {Case{"spawned while the hog runs", Other::spawned, kLookEvery},
                        Case{"its descriptor's event came", Other::event, kLookEvery},
                        Case{"its time came", Other::time, kLookEvery}}) {
    SCOPED_TRACE(c.name);
    test::FakeLoop fake = test::fakeLoop();
    Loop& loop = *fake.loop;
    Steps steps;
    Descriptor descriptor(loop);
    ASSERT_FALSE(descriptor.assign(UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))));
    auto arrive = [&] {
      if (c.other == Other::spawned) spawn(loop, served(steps));
      if (c.other == Other::event) fake.poller->push(descriptor.fd(), EPOLLIN);
      if (c.other == Other::time) fake.poller->advance(1ms);
    };
    if (c.other == Other::event) spawn(loop, servedOnEvent(descriptor, steps));
    if (c.other == Other::time) spawn(loop, servedAfter(1ms, steps));
    spawn(loop, hog(loop, steps, kArrive, arrive));
    EXPECT_FALSE(loop.run());
    ASSERT_GE(steps.servedAt, kArrive);
    EXPECT_LE(steps.servedAt - kArrive, c.bound);
    EXPECT_EQ(steps.yields, 1) << "the hog ended its turn only for the other";
  }
}

// Alone, a task that never blocks never ends its turn, and looks at the poller once per
// kPollEvery bytes: the turns cost nothing while nobody else waits.
TEST(Turn, CostsNoYieldWhileNobodyElseWaits) {
  test::FakeLoop fake = test::fakeLoop();
  Steps steps;
  spawn(*fake.loop, hog(*fake.loop, steps, -1, [] {}));
  EXPECT_FALSE(fake.loop->run());
  EXPECT_EQ(steps.steps, kLimit);
  EXPECT_EQ(steps.yields, 0);
}

constexpr int kStepsPerTurn = static_cast<int>(Turn::kPollEvery / kStep);
constexpr int kTurns = 2;

Task<void> alternates(Loop& loop, std::vector<int>& order, int id) {
  Turn turn(loop);
  for (int i = 0; i < kTurns * kStepsPerTurn; ++i) {
    order.push_back(id);
    if (turn.over(kStep)) co_await loop.yield();
  }
}

// Two tasks that never block take turns, a turn's bytes each.
TEST(Turn, TwoTasksThatNeverBlockTakeTurns) {
  test::FakeLoop fake = test::fakeLoop();
  std::vector<int> order;
  spawn(*fake.loop, alternates(*fake.loop, order, 1));
  spawn(*fake.loop, alternates(*fake.loop, order, 2));
  EXPECT_FALSE(fake.loop->run());
  std::vector<int> expected;
  for (int turn = 0; turn < 2 * kTurns; ++turn) expected.insert(expected.end(), kStepsPerTurn, turn % 2 + 1);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace qm::event
