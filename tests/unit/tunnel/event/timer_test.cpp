// Waits for a time: alarms ring in the order of their times (and of their setting, for equal
// times), sleeps and timers end as their waits say, on the fake poller's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "support/eventloop.h"
#include "tunnel/event/alarm.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

// Drives sleeping coroutines, bare alarms and a timer on a loop whose clock is the fake poller's,
// so wake times can be compared for equality and not within a tolerance. The tests spawn
// coroutines or set alarms, let run() or poll() carry them out, then read what was left in locals
// through references. Those locals must therefore outlive the loop's run.
struct Woke {
  int id;
  Clock::duration at;  // after the start
};

// The references stay in use across the suspension, so loop and woke must live until run() has
// returned.
Task<void> sleeper(Loop& loop, TimePoint start, int id, Clock::duration delay, std::vector<Woke>& woke) {
  const std::error_code ec = co_await sleepFor(delay);
  EXPECT_FALSE(ec);
  woke.push_back({id, loop.now() - start});
}

TEST(Timers, RingInTheOrderOfTheirTimesAndEqualOnesInTheirOrder) {
  test::FakeLoop fake = test::fakeLoop();
  const TimePoint start = fake.loop->now();
  std::vector<Woke> woke;
  // Ids 2 and 4 share 10ms and must wake in the order they were spawned; id 5 is spawned last but,
  // with no delay, wakes first.
  const std::vector<std::pair<int, Clock::duration>> sleeps = {{1, 30ms}, {2, 10ms}, {3, 20ms}, {4, 10ms}, {5, 0ms}};
  for (const auto& [id, delay] : sleeps) spawn(*fake.loop, sleeper(*fake.loop, start, id, delay, woke));
  EXPECT_FALSE(fake.loop->run());
  ASSERT_EQ(woke.size(), 5u);
  const std::vector<int> order = {5, 2, 4, 3, 1};
  for (size_t i = 0; i < woke.size(); ++i) {
    EXPECT_EQ(woke[i].id, order[i]);
    const auto& wanted = std::find_if(sleeps.begin(), sleeps.end(), [&](auto& s) { return s.first == order[i]; });
    EXPECT_EQ(woke[i].at, wanted->second) << "rang late or early";
  }
}

// The heap under many settings, re-settings and clearings: what rings, rings in order.
TEST(Timers, TheHeapKeepsItsOrderThroughChanges) {
  test::FakeLoop fake = test::fakeLoop();
  struct Recorder : Alarm {
    using Alarm::Alarm;
    // Set after construction, since the inherited constructors know nothing of it; it must point
    // somewhere before the alarm can ring.
    std::vector<TimePoint>* rung = nullptr;
    // Records the time asked for and not the time of ringing: one poll rings them all, so the
    // clock would not show their order.
    void ring() override { rung->push_back(due()); }
  };
  std::vector<TimePoint> rung;
  std::vector<std::unique_ptr<Recorder>> alarms;
  // A fixed seed gives the same settings on each run.
  std::mt19937 random(7);
  const TimePoint start = fake.loop->now();
  for (int i = 0; i < 1000; ++i) {
    alarms.push_back(std::make_unique<Recorder>(*fake.loop));
    alarms.back()->rung = &rung;
    alarms.back()->setAt(start + std::chrono::milliseconds(random() % 500));
  }
  for (size_t i = 0; i < alarms.size(); i += 3) alarms[i]->clear();
  // Index 8 is moved while set, index 15 is set again after the clearing above, so both paths
  // through the heap are taken.
  for (size_t i = 1; i < alarms.size(); i += 7) alarms[i]->setAt(start + std::chrono::milliseconds(random() % 500));
  const auto stillSet = std::count_if(alarms.begin(), alarms.end(), [](const auto& alarm) { return alarm->set(); });
  // The latest possible time is 499ms after the start, so all that are still set are due.
  fake.poller->advance(500ms);
  fake.loop->poll();
  EXPECT_EQ(rung.size(), static_cast<size_t>(stillSet));
  EXPECT_TRUE(std::is_sorted(rung.begin(), rung.end()));
}

// The flag is needed beside the result: a successful wait leaves the same empty code the caller
// began with.
Task<void> waitTimer(Timer& timer, std::error_code& result, bool& done) {
  result = co_await timer.wait();
  done = true;
}

// The action is taken by value and so lives in the coroutine's frame, past the end of the spawning
// statement.
Task<void> afterwards(Clock::duration delay, std::function<void()> action) {
  co_await sleepFor(delay);
  action();
}

TEST(Timer, EndsItsWaitsAtItsTimeOrWithCancelAndGoesOnWhenPast) {
  enum class Then { expires, cancelled, reset };
  for (const Then then : {Then::expires, Then::cancelled, Then::reset}) {
    SCOPED_TRACE(static_cast<int>(then));
    test::FakeLoop fake = test::fakeLoop();
    Timer timer(*fake.loop, 50ms);
    std::error_code first;
    std::error_code second;
    bool firstDone = false;
    bool secondDone = false;
    spawn(*fake.loop, waitTimer(timer, first, firstDone));
    spawn(*fake.loop, waitTimer(timer, second, secondDone));
    if (then == Then::cancelled) spawn(*fake.loop, afterwards(10ms, [&] { EXPECT_EQ(timer.cancel(), 2u); }));
    // Moving the time ends both waits as cancelled. Nobody waits for the new hour, so run()
    // returns at 10ms.
    if (then == Then::reset) spawn(*fake.loop, afterwards(10ms, [&] { timer.expiresAfter(1h); }));
    const TimePoint start = fake.loop->now();
    EXPECT_FALSE(fake.loop->run());
    EXPECT_TRUE(firstDone && secondDone);
    const std::error_code expected = then == Then::expires ? std::error_code{} : std::make_error_code(std::errc::operation_canceled);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(fake.loop->now() - start, then == Then::expires ? 50ms : 10ms);
  }
  test::FakeLoop fake = test::fakeLoop();
  Timer past(*fake.loop, 0ms);
  // Starts as an error, so that the empty code at the end must have come from the wait.
  std::error_code result = std::make_error_code(std::errc::io_error);
  bool done = false;
  spawn(*fake.loop, waitTimer(past, result, done));
  fake.loop->poll();
  EXPECT_TRUE(done) << "a time that has passed is not awaited";
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace qm::event
