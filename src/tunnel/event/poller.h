// What the loop asks of the kernel's readiness interface, so that another one (io_uring) can
// stand in for epoll: each descriptor registered once, for both directions and the peer's
// hang-up, edge-triggered, with a cookie that comes back with its events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace qm::event {

// The events use epoll's bits (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR), which are
// poll's as well.
struct PollEvent {
  uint64_t cookie = 0;
  uint32_t events = 0;
};

struct Polled {
  size_t count = 0;
  std::error_code error;
};

class Poller {
 public:
  using Clock = std::chrono::steady_clock;

  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  virtual ~Poller() = default;

  // Reports every later change of readiness of fd, in either direction or by a hang-up, as an
  // event carrying the cookie. Never re-armed: the caller keeps what the events said.
  virtual std::error_code add(int fd, uint64_t cookie) = 0;
  // For a descriptor that stays open after its owner lets it go; a closed one leaves by itself.
  virtual std::error_code remove(int fd) = 0;
  // Waits at most `timeout` (negative: without limit) for events and stores at most out.size()
  // of them. A wait interrupted by a signal returns none.
  virtual Polled wait(std::span<PollEvent> out, std::chrono::nanoseconds timeout) = 0;
  // The clock the wait's time-out is counted on.
  virtual Clock::time_point now() const { return Clock::now(); }
};

}  // namespace qm::event
