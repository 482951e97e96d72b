// Races: the first task to end wins, the other is cancelled and awaited to its end before the
// race returns, however each side ends (a wait, at once, by an exception), and a cancelled race
// cancels both of its sides. On the fake poller's clock, so "at once" is exact.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "support/eventloop.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/race.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

// What one side did: how its wait ended, and whether its locals had gone when the race returned.
struct SideLog {
  bool started = false;
  bool ended = false;
  std::error_code waited;
};

struct Ends {
  SideLog* log;
  explicit Ends(SideLog& side) : log(&side) { log->started = true; }
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
  ~Ends() { log->ended = true; }
};

// Sleeps `delay` (none: ends without suspending), then returns `value` or throws.
Task<int> side(SideLog& log, Clock::duration delay, int value, bool fails = false) {
  Ends ends(log);
  if (delay > 0ms) log.waited = co_await sleepFor(delay);
  if (log.waited) co_return -1;
  if (fails) throw std::runtime_error("side " + std::to_string(value));
  co_return value;
}

struct Outcome {
  size_t winner = 9;
  int value = 0;
  std::string thrown;
  bool loserEndedFirst = false;
  Clock::duration took{};
};

Task<Outcome> runRace(Loop& loop, SideLog& a, SideLog& b, Clock::duration da, Clock::duration db, bool aFails) {
  Outcome outcome;
  const TimePoint start = loop.now();
  try {
    const std::variant<int, int> won = co_await race(side(a, da, 1, aFails), side(b, db, 2));
    outcome.winner = won.index();
    outcome.value = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
  } catch (const std::runtime_error& err) {
    outcome.thrown = err.what();
  }
  outcome.loserEndedFirst = a.ended && b.ended;
  outcome.took = loop.now() - start;
  co_return outcome;
}

TEST(Race, TheFirstToEndWinsAndTheLoserIsCancelledAndAwaited) {
  struct Case {
    const char* name;
    Clock::duration a, b;
    bool aFails;
    size_t winner;
    std::string thrown;
    Clock::duration took;
  };
  for (const Case& c : {Case{"the first side ends first", 10ms, 50ms, false, 0, "", 10ms},
                        Case{"the second side ends first", 50ms, 10ms, false, 1, "", 10ms},
                        Case{"the first ends without waiting", 0ms, 50ms, false, 0, "", 0ms},
                        Case{"the second ends without waiting", 50ms, 0ms, false, 1, "", 0ms},
                        Case{"both end without waiting", 0ms, 0ms, false, 0, "", 0ms},
                        Case{"the winner throws", 10ms, 50ms, true, 9, "side 1", 10ms},
                        Case{"the loser throws after its cancel", 50ms, 10ms, true, 1, "", 10ms}}) {
    SCOPED_TRACE(c.name);
    test::FakeLoop fake = test::fakeLoop();
    SideLog a;
    SideLog b;
    const Outcome outcome = test::runTask(*fake.loop, runRace(*fake.loop, a, b, c.a, c.b, c.aFails));
    EXPECT_EQ(outcome.winner, c.winner);
    if (c.winner != 9) {
      EXPECT_EQ(outcome.value, static_cast<int>(c.winner) + 1);
    }
    EXPECT_EQ(outcome.thrown, c.thrown);
    EXPECT_TRUE(outcome.loserEndedFirst) << "a side outlived the race";
    EXPECT_EQ(outcome.took, c.took) << "the race waited for its loser's time";
    SideLog& loser = c.winner == 1 ? a : b;
    if (c.a > 0ms && c.b > 0ms) {
      EXPECT_EQ(loser.waited, std::errc::operation_canceled);
    }
  }
}

// A cancelled side unwinds: every later wait of it fails at once, and it can ask.
Task<void> keepsWaiting(SideLog& log, int& waitsAfterCancel, bool& sawCancel) {
  Ends ends(log);
  for (int i = 0; i < 3; ++i) {
    log.waited = co_await sleepFor(1h);
    if (log.waited) ++waitsAfterCancel;
  }
  sawCancel = co_await cancelled();
}

Task<void> nap(Clock::duration delay) { co_await sleepFor(delay); }

Task<void> raceAgainstTimeout(SideLog& log, int& waitsAfterCancel, bool& sawCancel) {
  co_await race(keepsWaiting(log, waitsAfterCancel, sawCancel), nap(10ms));
}

TEST(Race, ALoserKeepsFailingItsWaitsUntilItEnds) {
  test::FakeLoop fake = test::fakeLoop();
  SideLog log;
  int waitsAfterCancel = 0;
  bool sawCancel = false;
  const TimePoint start = fake.loop->now();
  test::runTask(*fake.loop, raceAgainstTimeout(log, waitsAfterCancel, sawCancel));
  EXPECT_EQ(waitsAfterCancel, 3);
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(log.ended);
  EXPECT_EQ(fake.loop->now() - start, 10ms);
}

// The outer race's time-out cancels the inner race, which cancels both of its sides.
Task<void> innerRace(SideLog& a, SideLog& b) {
  co_await race(side(a, 1h, 1), side(b, 2h, 2));
}

Task<size_t> outerRace(SideLog& a, SideLog& b) {
  const auto won = co_await race(innerRace(a, b), nap(10ms));
  co_return won.index();
}

TEST(Race, ACancelledRaceCancelsBothSides) {
  test::FakeLoop fake = test::fakeLoop();
  SideLog a;
  SideLog b;
  const TimePoint start = fake.loop->now();
  EXPECT_EQ(test::runTask(*fake.loop, outerRace(a, b)), 1u);
  EXPECT_EQ(a.waited, std::errc::operation_canceled);
  EXPECT_EQ(b.waited, std::errc::operation_canceled);
  EXPECT_TRUE(a.ended && b.ended);
  EXPECT_EQ(fake.loop->now() - start, 10ms);
}

}  // namespace
}  // namespace qm::event
