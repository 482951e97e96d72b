// The deadline wheel: when deadlines fire, re-arming, touching, disarming from an action, rounds
// beyond the ring, long stalls, and a wheel on the loop that bounds a real wait and stops.
#include "tunnel/event/deadlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "support/eventloop.h"
#include "tunnel/event/descriptor.h"

namespace qm {
namespace {

int64_t fakeNow = 0;
int64_t fakeTicks() { return fakeNow; }

// A wheel on the fake clock and deadlines that count how often they fired.
struct Bench {
  Bench() : wheel((fakeNow = 1000, fakeTicks)) {}

  Deadline& add() {
    fired.push_back(0);
    const size_t index = fired.size() - 1;
    contexts.push_back(std::make_unique<Context>(Context{this, index}));
    deadlines.push_back(std::make_unique<Deadline>(wheel, onExpiry, contexts.back().get()));
    return *deadlines.back();
  }

  // Moves the fake clock on second by second, as the timer would.
  void advanceTo(int64_t tick) {
    while (fakeNow < tick) wheel.expireUpTo(++fakeNow);
  }

  struct Context {
    Bench* bench;
    size_t index;
  };
  static void onExpiry(void* context) {
    auto* c = static_cast<Context*>(context);
    ++c->bench->fired[c->index];
    if (c->bench->alsoOnExpiry) c->bench->alsoOnExpiry(c->index);
  }

  DeadlineWheel wheel;
  std::vector<int> fired;
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<std::unique_ptr<Deadline>> deadlines;
  std::function<void(size_t)> alsoOnExpiry;
};

TEST(DeadlineWheel, ADeadlineFiresOnceAfterItsPeriodAndNeverBefore) {
  // (period, the second after arming at which it must have fired)
  for (int32_t period : {1, 2, 5, 60, 255, 256, 257, 600, 3600}) {
    SCOPED_TRACE(period);
    Bench bench;
    Deadline& d = bench.add();
    d.arm(period);
    EXPECT_TRUE(d.armed());
    EXPECT_EQ(bench.wheel.armedCount(), 1u);
    bench.advanceTo(1000 + period);  // a full period may not have passed yet within this second
    EXPECT_EQ(bench.fired[0], 0);
    EXPECT_FALSE(d.expired());
    bench.advanceTo(1000 + period + 1);
    EXPECT_EQ(bench.fired[0], 1);
    EXPECT_TRUE(d.expired());
    EXPECT_FALSE(d.armed());
    EXPECT_EQ(bench.wheel.armedCount(), 0u);
    bench.advanceTo(1000 + 3 * period + 600);
    EXPECT_EQ(bench.fired[0], 1);
  }
}

TEST(DeadlineWheel, DisarmReArmAndZeroPeriods) {
  Bench bench;
  Deadline& disarmed = bench.add();
  Deadline& rearmed = bench.add();
  Deadline& zero = bench.add();
  Deadline& destroyed = bench.add();
  disarmed.arm(2);
  rearmed.arm(2);
  zero.arm(2);
  destroyed.arm(2);
  bench.advanceTo(1001);
  disarmed.disarm();
  rearmed.arm(5);  // replaces the earlier time: 1001 + 5 + 1
  zero.arm(0);     // no limit: disarms
  bench.deadlines[3].reset();
  EXPECT_EQ(bench.wheel.armedCount(), 1u);
  bench.advanceTo(1006);
  EXPECT_EQ(bench.fired, (std::vector<int>{0, 0, 0, 0}));
  bench.advanceTo(1007);
  EXPECT_EQ(bench.fired, (std::vector<int>{0, 1, 0, 0}));
  // After expiry, arming again clears `expired` and fires again.
  rearmed.arm(1);
  EXPECT_FALSE(rearmed.expired());
  bench.advanceTo(1009);
  EXPECT_EQ(bench.fired[1], 2);
}

TEST(DeadlineWheel, TouchPostponesToAPeriodAfterTheLastTouch) {
  Bench bench;
  Deadline& quiet = bench.add();
  Deadline& busy = bench.add();
  quiet.arm(10);
  busy.arm(10);
  // Touched every 3 seconds for a minute: never fires meanwhile.
  for (int64_t t = 1003; t <= 1060; t += 3) {
    bench.advanceTo(t);
    busy.touch();
  }
  EXPECT_EQ(bench.fired, (std::vector<int>{1, 0}));
  bench.advanceTo(1060 + 10);
  EXPECT_EQ(bench.fired[1], 0);
  bench.advanceTo(1060 + 11);
  EXPECT_EQ(bench.fired[1], 1);
  busy.touch();  // a touch of a deadline that has fired arms nothing
  EXPECT_FALSE(busy.armed());
}

TEST(DeadlineWheel, ActionsMayDisarmAndArmOthersOfTheSameSecond) {
  Bench bench;
  for (int i = 0; i < 6; ++i) bench.add().arm(4);
  // The first to fire disarms every other one of its second but the last, and re-arms itself.
  bool first = true;
  bench.alsoOnExpiry = [&](size_t index) {
    if (!std::exchange(first, false)) return;
    for (size_t other = 0; other + 1 < bench.deadlines.size(); ++other) {
      if (other != index) bench.deadlines[other]->disarm();
    }
    bench.deadlines[index]->arm(4);
  };
  bench.advanceTo(1005);
  int total = 0;
  for (int n : bench.fired) total += n;
  EXPECT_EQ(total, 2);  // the first and the last
  EXPECT_EQ(bench.fired.back(), 1);
  EXPECT_EQ(bench.wheel.armedCount(), 1u);
  bench.advanceTo(1010);
  total = 0;
  for (int n : bench.fired) total += n;
  EXPECT_EQ(total, 3);
}

TEST(DeadlineWheel, AStallFiresEverythingDueAndNothingElse) {
  Bench bench;
  Deadline& soon = bench.add();
  Deadline& later = bench.add();
  Deadline& far = bench.add();
  soon.arm(3);
  later.arm(300);
  far.arm(2000);
  fakeNow = 1000 + 1500;  // the timer did not run for 25 minutes
  bench.wheel.expireUpTo(fakeNow);
  EXPECT_EQ(bench.fired, (std::vector<int>{1, 1, 0}));
  bench.advanceTo(1000 + 2000);
  EXPECT_EQ(bench.fired[2], 0);
  bench.advanceTo(1000 + 2001);
  EXPECT_EQ(bench.fired[2], 1);
}

TEST(DeadlineWheel, AWheelGoneFirstLeavesItsDeadlinesUnlinked) {
  auto wheel = std::make_unique<DeadlineWheel>((fakeNow = 5, fakeTicks));
  Deadline d(*wheel, [](void*) {}, nullptr);
  d.arm(3);
  wheel.reset();
  EXPECT_FALSE(d.armed());
}

void shutDown(void* fd) { ::shutdown(*static_cast<int*>(fd), SHUT_RDWR); }

// Reads until the socket is dry, then waits for it once.
event::Task<void> waitOnce(event::Descriptor& socket, bool& woken) {
  char byte = 0;
  const event::ReadResult got = socket.read({&byte, 1});
  if (got.dry) co_await socket.waitReadable(*got.dry);
  woken = true;
}

// The wheel on the loop's clock: a wait on a socket that nobody writes to is ended by its
// deadline, and the wheel's alarm is taken off once nothing is armed.
TEST(DeadlineWheel, TheLoopsAlarmEndsAWaitAndThenStops) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  UniqueFd peer(pair[1]);
  const std::unique_ptr<event::Loop> loop = test::epollLoop();
  DeadlineWheel wheel(*loop);
  event::Descriptor socket(*loop);
  ASSERT_FALSE(socket.assign(UniqueFd(pair[0])));
  int fd = pair[0];
  Deadline deadline(wheel, shutDown, &fd);
  deadline.arm(1);
  EXPECT_TRUE(wheel.ticking());
  bool woken = false;
  const auto start = std::chrono::steady_clock::now();
  event::spawn(*loop, waitOnce(socket, woken));
  loop->runFor(std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(woken);
  EXPECT_TRUE(deadline.expired());
  EXPECT_FALSE(wheel.ticking());  // nothing armed: the alarm did not go on ringing
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qm
