// A descriptor registered with the loop once: its registration, its readiness and its waits.
#include "tunnel/event/descriptor.h"

#include <cstdlib>
#include <utility>

#include "tunnel/event/loop.h"

namespace qm::event {

bool ReadinessWait::enter(std::coroutine_handle<> awaiting, Chain& chain) {
  if (!begin(awaiting, chain)) return false;
  Descriptor& descriptor = *descriptor_;
  if (!descriptor.isOpen()) {
    fail(EBADF);
    return false;
  }
  // An event came after the read or write that returned the token: go on at once.
  if (descriptor.ready_ & (detail() == Descriptor::kReading ? Descriptor::kReadable : Descriptor::kWritable)) {
    return false;
  }
  linkBefore(descriptor.waiters_[detail()]);
  suspended();
  return true;
}

Descriptor::Descriptor(Descriptor&& other) noexcept { *this = std::move(other); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this == &other) return *this;
  // The waits point at the descriptor they wait on.
  if (hasWaiters() || other.hasWaiters()) std::abort();
  close();
  loop_ = other.loop_;
  fd_ = std::move(other.fd_);
  generation_ = other.generation_;
  ready_ = other.ready_;
  framing_ = other.framing_;
  if (fd_.valid()) loop_->moved(fd_.get(), *this);
  return *this;
}

std::error_code Descriptor::assign(UniqueFd fd, Framing framing) {
  close();
  if (!fd.valid()) return std::make_error_code(std::errc::bad_file_descriptor);
  const uint64_t cookie = loop_->enroll(*this, fd.get());
  if (const std::error_code ec = loop_->poller_->add(fd.get(), cookie); ec) {
    loop_->leave(fd.get());
    return ec;
  }
  fd_ = std::move(fd);
  framing_ = framing;
  ready_ = kReadable | kWritable;
  return {};
}

void Descriptor::close() {
  if (!fd_.valid()) return;
  loop_->leave(fd_.get());
  // No EPOLL_CTL_DEL: the last close takes it out of the set. Where a copy of the descriptor
  // lives on (a dup, a forked child), its events keep coming with this registration's
  // generation, which the table no longer holds, and are dropped.
  fd_.reset();
  ready_ = 0;
  cancel();
}

UniqueFd Descriptor::release() {
  if (!fd_.valid()) return {};
  loop_->leave(fd_.get());
  // A failure leaves a registration whose events the table no longer matches.
  loop_->poller_->remove(fd_.get());
  ready_ = 0;
  cancel();
  return std::move(fd_);
}

void Descriptor::cancel() {
  completeAll(kReading, ECANCELED);
  completeAll(kWriting, ECANCELED);
}

void Descriptor::onEvents(uint32_t events) {
  uint8_t bits = 0;
  if (events & (EPOLLIN | EPOLLPRI)) bits |= kReadable;
  if (events & EPOLLOUT) bits |= kWritable;
  if (events & EPOLLRDHUP) bits |= kReadable | kHungUp;
  if (events & (EPOLLHUP | EPOLLERR)) bits |= kReadable | kWritable | kHungUp;
  ready_ |= bits;
  // Every waiter of a direction goes on: one event may be all there is.
  if (bits & kReadable) completeAll(kReading, 0);
  if (bits & kWritable) completeAll(kWriting, 0);
}

void Descriptor::completeAll(uint8_t direction, int error) {
  IntrusiveLink& waiters = waiters_[direction];
  while (waiters.linked()) static_cast<Wait&>(*waiters.next()).complete(error);
}

}  // namespace qm::event
