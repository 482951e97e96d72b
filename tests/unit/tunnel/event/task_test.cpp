// The loop's tasks: values and exceptions through chains of awaits, a flat stack however deep
// the chain, detached tasks and their completions, and what a task frame costs.
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventloop.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/task.h"
#include "tunnel/event/timer.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

// Sets its flag when it goes, so that a test sees when a frame's locals were destroyed.
struct Marker {
  bool* gone;
  explicit Marker(bool& flag) : gone(&flag) {}
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  ~Marker() { *gone = true; }
};

Task<std::unique_ptr<int>> boxed(int value) { co_return std::make_unique<int>(value); }

Task<int> unboxed(int value) {
  std::unique_ptr<int> box = co_await boxed(value);
  co_return *box + 1;
}

Task<int> failing(const char* what) {
  co_await sleepFor(1ms);  // an exception after a suspension, not only a synchronous one
  throw std::runtime_error(what);
}

Task<std::string> caught() {
  std::string seen;
  try {
    co_await failing("first");
  } catch (const std::runtime_error& err) {
    seen = err.what();
  }
  // The exception is consumed where it was caught; the next await is a fresh one.
  seen += "," + std::to_string(co_await unboxed(1));
  co_return seen;
}

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  test::FakeLoop fake = test::fakeLoop();
  EXPECT_EQ(test::runTask(*fake.loop, unboxed(41)), 42);
  EXPECT_EQ(test::runTask(*fake.loop, caught()), "first,2");
  EXPECT_THROW(test::runTask(*fake.loop, failing("escaped")), std::runtime_error);
}

Task<int> nested(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await nested(depth - 1);
}

Task<int> manyInTurn(int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await unboxed(0);
  co_return sum;
}

Task<int> manySuspending(int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) {
    co_await sleepFor(0ms);
    sum += co_await unboxed(0);
  }
  co_return sum;
}

// A million awaits in a row that end at once cost no stack, whatever the build makes of a
// symmetric transfer (each would otherwise add a frame or two: a million overflow the stack);
// chains as deep as the engine's, and far deeper, run too.
TEST(Task, AwaitsThatEndAtOnceCostNoStack) {
  test::FakeLoop fake = test::fakeLoop();
  EXPECT_EQ(test::runTask(*fake.loop, manyInTurn(1'000'000)), 1'000'000);
  EXPECT_EQ(test::runTask(*fake.loop, nested(2'000)), 2'000);
  EXPECT_EQ(test::runTask(*fake.loop, manySuspending(10'000)), 10'000);
}

Task<void> holds(bool& gone, bool fail) {
  Marker marker(gone);
  co_await sleepFor(5ms);
  if (fail) throw std::logic_error("fault");
}

TEST(Spawn, CompletionRunsOnceTheTaskHasEndedHoweverItEnded) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "ended by an exception" : "ended normally");
    test::FakeLoop fake = test::fakeLoop();
    bool gone = false;
    int completions = 0;
    std::string escapedWhat;
    bool goneAtCompletion = false;
    spawn(*fake.loop, holds(gone, fail), [&](std::exception_ptr escaped) {
      ++completions;
      goneAtCompletion = gone;
      if (!escaped) return;
      try {
        std::rethrow_exception(escaped);
      } catch (const std::logic_error& err) {
        escapedWhat = err.what();
      }
    });
    EXPECT_FALSE(fake.loop->run());
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(goneAtCompletion) << "the task's locals outlived it";
    EXPECT_EQ(escapedWhat, fail ? "fault" : "");
  }
}

Task<void> waitsForever(bool& gone) {
  Marker marker(gone);
  const std::error_code ec = co_await sleepFor(24h);
  ADD_FAILURE() << "resumed with " << ec.message();
}

// A loop that goes first takes its unfinished tasks with it: their frames are destroyed (their
// waits leave the loop's lists as they go), and no completion runs.
TEST(Spawn, TasksStillThereAreDestroyedWithTheLoop) {
  test::FakeLoop fake = test::fakeLoop();
  bool waitingGone = false;
  bool completed = false;
  spawn(*fake.loop, waitsForever(waitingGone), [&](std::exception_ptr) { completed = true; });
  EXPECT_EQ(fake.loop->poll(), 1u);
  bool started = false;  // the second is queued, never started: its marker is never made
  spawn(*fake.loop, waitsForever(started), [&](std::exception_ptr) { completed = true; });
  fake.loop.reset();
  EXPECT_TRUE(waitingGone);
  EXPECT_FALSE(started);
  EXPECT_FALSE(completed);
}

Task<bool> seesItsLoop(Loop* expected) {
  Loop& loop = co_await thisLoop();
  const bool cancelledNow = co_await cancelled();
  co_return &loop == expected && !cancelledNow;
}

TEST(Task, KnowsItsLoop) {
  test::FakeLoop fake = test::fakeLoop();
  EXPECT_TRUE(test::runTask(*fake.loop, seesItsLoop(fake.loop.get())));
}

Task<void> idleFrame(Timer& timer) { co_await timer.wait(); }

// The promises' share of every frame, and the frame of the smallest waiting task: an idle
// connection is mostly frames, so a change that grows these grows every one of them.
TEST(Task, PromisesStaySmall) {
  EXPECT_EQ(sizeof(Task<void>::promise_type), 16u);  // whom to resume, the chain
  EXPECT_LE(sizeof(Task<std::error_code>::promise_type), 40u);
  EXPECT_EQ(sizeof(Task<void>), sizeof(void*));
  test::FakeLoop fake = test::fakeLoop();
  Timer timer(*fake.loop, 1h);
  Task<void> task = idleFrame(timer);
  // The frame starts at the handle's address in g++'s layout; its block is what malloc gave.
  const size_t frame = ::malloc_usable_size(*reinterpret_cast<void**>(&task));
  RecordProperty("idle_frame_bytes", static_cast<int>(frame));
  EXPECT_LE(frame, 144u);
}

}  // namespace
}  // namespace qm::event
