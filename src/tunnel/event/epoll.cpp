// The loop's poller on Linux: one epoll set, every descriptor added once, edge-triggered.
#include "tunnel/event/epoll.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace qm::event {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Rounded up: a wait that ends before the timer it waits for is due would only wait again.
int waitMillis(std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) return -1;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<int>(std::min<int64_t>(millis, INT_MAX));
}

}  // namespace

Result<std::unique_ptr<Poller>> EpollPoller::open() {
  UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.valid()) return {nullptr, Error::fromErrno(errno, "epoll_create1")};
  return {std::make_unique<EpollPoller>(std::move(set)), {}};
}

std::error_code EpollPoller::add(int fd, uint64_t cookie) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = cookie;
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return lastError();
  return {};
}

std::error_code EpollPoller::remove(int fd) {
  if (::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) return lastError();
  return {};
}

Polled EpollPoller::wait(std::span<PollEvent> out, std::chrono::nanoseconds timeout) {
  std::array<epoll_event, 128> events;
  const int most = static_cast<int>(std::min(out.size(), events.size()));
  const int n = ::epoll_wait(set_.get(), events.data(), most, waitMillis(timeout));
  if (n < 0) return {0, errno == EINTR ? std::error_code{} : lastError()};
  const auto count = static_cast<size_t>(n);
  for (size_t i = 0; i < count; ++i) out[i] = {events[i].data.u64, events[i].events};
  return {count, {}};
}

}  // namespace qm::event
