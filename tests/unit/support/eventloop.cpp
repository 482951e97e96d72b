// Loops for tests of the event layer.
#include "support/eventloop.h"

#include <algorithm>
#include <stdexcept>

#include "tunnel/event/epoll.h"

namespace qm::test {

// Adding a descriptor again replaces its cookie without an error.
std::error_code FakePoller::add(int fd, uint64_t cookie) {
  registered_[fd] = cookie;
  return {};
}

// Events already queued for the descriptor stay queued, so a loop can still be handed a cookie
// whose descriptor is gone.
std::error_code FakePoller::remove(int fd) {
  return registered_.erase(fd) ? std::error_code{} : std::make_error_code(std::errc::no_such_file_or_directory);
}

event::Polled FakePoller::wait(std::span<event::PollEvent> out, std::chrono::nanoseconds timeout) {
  if (queued_.empty()) {
    if (timeout.count() < 0) return {0, std::make_error_code(std::errc::resource_deadlock_would_occur)};
    now_ += timeout;
    return {};
  }
  // Events beyond the room in out stay queued in order for the next wait, and the clock stands
  // still while events are delivered.
  const size_t count = std::min(out.size(), queued_.size());
  std::copy_n(queued_.begin(), count, out.begin());
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
  return {count, {}};
}

FakeLoop fakeLoop() {
  auto poller = std::make_unique<FakePoller>();
  // Taken before the move below empties poller. The pointer does not own the poller, so it must
  // not be used once the loop is gone.
  FakePoller* const raw = poller.get();
  return {raw, std::make_unique<event::Loop>(std::move(poller))};
}

}  // namespace qm::test

namespace qm::test {

std::unique_ptr<event::Loop> epollLoop() {
  auto poller = event::EpollPoller::open();
  if (poller.error) throw std::runtime_error(poller.error.text());
  return std::make_unique<event::Loop>(std::move(poller.value));
}

}  // namespace qm::test
