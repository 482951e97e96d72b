// The reads and writes of a registered descriptor: the only code that clears its readiness,
// and so the only code that hands out the tokens a wait needs.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel/event/descriptor.h"

namespace qm::event {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::error_code lastError() { return {errno, std::generic_category()}; }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Calls `io` again for as long as a signal interrupts it.
template <class Io>
ssize_t retried(Io io) {
  for (;;) {
    const ssize_t n = io();
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

ReadResult Descriptor::afterRead(ssize_t n, size_t asked) {
  if (n < 0) {
    if (wouldBlock()) return {0, {}, false, readDry()};
    return {0, lastError(), false, std::nullopt};
  }
  const auto size = static_cast<size_t>(n);
  if (size == 0 && asked > 0) return {0, {}, true, std::nullopt};
  ReadResult result{size, {}, false, std::nullopt};
  // Behind a short read the peer's end of stream may be queued, which raises no new event.
  if (size < asked && framing_ == Framing::stream && !hungUp()) result.dry = readDry();
  return result;
}

WriteResult Descriptor::afterWrite(ssize_t n, size_t asked) {
  if (n < 0) {
    if (wouldBlock()) return {0, {}, writeBlocked()};
    return {0, lastError(), std::nullopt};
  }
  WriteResult result{static_cast<size_t>(n), {}, std::nullopt};
  if (result.size < asked) result.blocked = writeBlocked();
  return result;
}

ReadResult Descriptor::read(std::span<char> into) {
  return afterRead(retried([&] { return ::read(fd(), into.data(), into.size()); }), into.size());
}

ReadResult Descriptor::recv(std::span<char> into, int flags) {
  return afterRead(retried([&] { return ::recv(fd(), into.data(), into.size(), flags); }), into.size());
}

WriteResult Descriptor::write(std::span<const char> from) {
  return afterWrite(retried([&] { return ::write(fd(), from.data(), from.size()); }), from.size());
}

WriteResult Descriptor::send(std::span<const char> from, int flags) {
  return afterWrite(retried([&] { return ::send(fd(), from.data(), from.size(), flags | MSG_NOSIGNAL); }),
                    from.size());
}

AcceptResult Descriptor::accept(sockaddr* address, socklen_t* size) {
  const socklen_t room = size ? *size : 0;
  for (;;) {
    if (size) *size = room;
    const int accepted = ::accept4(fd(), address, size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) return {UniqueFd(accepted), {}, std::nullopt};
    // A connection reset before it was taken is none; the next one may be there.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (wouldBlock()) return {UniqueFd(), {}, readDry()};
    return {UniqueFd(), lastError(), std::nullopt};
  }
}

ConnectResult Descriptor::connect(const sockaddr* address, socklen_t size) {
  if (::connect(fd(), address, size) == 0) return {};
  // Interrupted, the connect goes on as one in progress does.
  if (errno == EINPROGRESS || errno == EINTR) return {{}, writeBlocked()};
  return {lastError(), std::nullopt};
}

std::error_code Descriptor::connectError() const {
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return lastError();
  return {err, std::generic_category()};
}

ReadResult Descriptor::spliceTo(int pipeWrite, size_t size) {
  const ssize_t n = retried([&] { return ::splice(fd(), nullptr, pipeWrite, nullptr, size, kSpliceFlags); });
  // A short splice says nothing of the socket: the pipe may have run out of slots.
  if (n > 0) return {static_cast<size_t>(n), {}, false, std::nullopt};
  return afterRead(n, size);
}

WriteResult Descriptor::spliceFrom(int pipeRead, size_t size) {
  const ssize_t n = retried([&] { return ::splice(pipeRead, nullptr, fd(), nullptr, size, kSpliceFlags); });
  // Nothing moved from an empty pipe: the socket was not asked for anything.
  if (n == 0) return {};
  return afterWrite(n, size);
}

ReadResult Descriptor::readEvents(std::span<epoll_event> into) {
  const int most = static_cast<int>(into.size());
  const ssize_t n = retried([&] { return static_cast<ssize_t>(::epoll_wait(fd(), into.data(), most, 0)); });
  if (n < 0) return {0, lastError(), false, std::nullopt};
  if (n == 0) return {0, {}, false, readDry()};
  return {static_cast<size_t>(n), {}, false, std::nullopt};
}

}  // namespace qm::event
