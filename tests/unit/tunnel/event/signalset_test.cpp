// Signals through a signalfd on the real loop: real signals sent to this thread, blocked first,
// taken by a task whether they came before it asked or while it waited.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <set>

#include "support/eventloop.h"
#include "tunnel/event/loop.h"
#include "tunnel/event/signalset.h"
#include "tunnel/event/spawn.h"
#include "tunnel/event/timer.h"

namespace qm::event {
namespace {

using namespace std::chrono_literals;

// Blocks the signals for the test's time, and takes any still pending before it unblocks them.
class Blocked {
 public:
  explicit Blocked(std::initializer_list<int> signals) {
    sigemptyset(&set_);
    for (const int signal : signals) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &before_);
  }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;
  ~Blocked() {
    const timespec none{0, 0};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t before_;
};

// Thread-directed: the test's own thread, which blocks them, whatever other threads there are.
void raiseHere(int signal) { ASSERT_EQ(pthread_kill(pthread_self(), signal), 0); }

Task<std::multiset<int>> takeTwo(SignalSet& signals) {
  std::multiset<int> taken;
  for (int i = 0; i < 2; ++i) {
    const SignalSet::Caught caught = co_await signals.next();
    EXPECT_FALSE(caught.error) << caught.error.message();
    taken.insert(caught.signal);
  }
  co_return taken;
}

Task<void> raiseLater(int signal) {
  co_await sleepFor(20ms);
  raiseHere(signal);
}

TEST(SignalSet, TakesSignalsThatCameBeforeAndWhileItWaited) {
  const Blocked blocked{SIGUSR2, SIGWINCH};
  auto loop = test::epollLoop();
  SignalSet signals(*loop);
  ASSERT_FALSE(signals.add(SIGUSR2));
  ASSERT_FALSE(signals.add(SIGWINCH));
  raiseHere(SIGWINCH);  // before anyone asks
  spawn(*loop, raiseLater(SIGUSR2));
  const std::multiset<int> taken = test::runTask(*loop, takeTwo(signals), std::chrono::seconds(5));
  EXPECT_EQ(taken, (std::multiset<int>{SIGUSR2, SIGWINCH}));
}

}  // namespace
}  // namespace qm::event
