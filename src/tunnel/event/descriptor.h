// A descriptor registered with the loop once, the readiness its events reported, and the only
// reads and writes that may clear that readiness. A wait for readability takes a DryRead, which
// only a read that found the descriptor empty returns, and a wait for writability a Blocked,
// which only a write that the descriptor could not take whole returns: no code can wait for an
// edge it has not used up, so an edge-triggered wait never hangs on bytes already there.
//
// The bits are what makes a wait correct, the tokens what makes a wrong one impossible to write:
// an event sets a bit, only the read or write that returns the token clears it, and a wait
// whose bit is set again (an event came after the token) completes at once.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "common/fd.h"
#include "common/intrusive.h"
#include "tunnel/event/alarm.h"
#include "tunnel/event/wait.h"

namespace qm::event {

class Descriptor;

// Proof that the descriptor was read dry: a read returned EAGAIN, or fewer bytes than asked
// with no end of stream announced.
class DryRead {
 private:
  friend class Descriptor;
  DryRead() = default;
};

// Proof that the descriptor took less than it was given: a write returned EAGAIN or wrote short,
// or a connect is in progress.
class Blocked {
 private:
  friend class Descriptor;
  Blocked() = default;
};

struct ReadResult {
  size_t size = 0;
  std::error_code error;
  bool end = false;            // the peer's end of stream: nothing more will come
  std::optional<DryRead> dry;  // nothing is left to read until an event says so
};

struct WriteResult {
  size_t size = 0;
  std::error_code error;
  std::optional<Blocked> blocked;  // nothing more goes in until an event says so
};

struct AcceptResult {
  UniqueFd fd;  // non-blocking, close-on-exec
  std::error_code error;
  std::optional<DryRead> dry;
};

struct ConnectResult {
  std::error_code error;
  std::optional<Blocked> pending;  // in progress: await writability, then connectError()
};

// How a read that returns less than asked is read: on a stream (a TCP or Unix stream socket, a
// pipe, a signalfd) it took everything there was; on a datagram socket, one datagram.
enum class Framing : uint8_t { stream, datagrams };

// Awaits an event for one direction of a descriptor: std::error_code, operation_canceled when
// the descriptor was closed or cancelled or the chain cancelled.
class ReadinessWait : public WaitFor<ReadinessWait> {
 public:
  ReadinessWait(Descriptor& descriptor, uint8_t direction) : descriptor_(&descriptor) { setDetail(direction); }

 protected:
  friend class WaitFor<ReadinessWait>;
  bool enter(std::coroutine_handle<> awaiting, Chain& chain);

 private:
  Descriptor* descriptor_;
};

// The same, ended with timed_out at a deadline on the loop's clock.
class TimedReadinessWait : public ReadinessWait, private Alarm {
 public:
  TimedReadinessWait(Descriptor& descriptor, uint8_t direction, TimePoint deadline)
      : ReadinessWait(descriptor, direction), deadline_(deadline) {}

  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    Chain& chain = *awaiting.promise().chain();
    if (!enter(awaiting, chain)) return false;
    bind(chain.loop());
    setAt(deadline_);
    return true;
  }
  void complete(int error) override {
    clear();
    ReadinessWait::complete(error);
  }

 private:
  void ring() override { ReadinessWait::complete(ETIMEDOUT); }

  TimePoint deadline_;
};

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(Loop& loop) : loop_(&loop) {}
  // Moved only while no wait is pending on it.
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor() { close(); }

  // Takes fd, which must be non-blocking, and registers it with the loop; on failure fd is
  // closed. Until an event or a read says otherwise, both directions count as ready: the first
  // read or write is tried, not awaited.
  std::error_code assign(UniqueFd fd, Framing framing = Framing::stream);
  std::error_code assign(Loop& loop, UniqueFd fd, Framing framing = Framing::stream) {
    loop_ = &loop;
    return assign(std::move(fd), framing);
  }

  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  Loop& loop() const { return *loop_; }
  // Closes the descriptor (the kernel takes it out of the poller); pending waits complete with
  // operation_canceled.
  void close();
  // Hands the descriptor over, out of the poller and still open; pending waits complete with
  // operation_canceled.
  UniqueFd release();
  // Pending waits complete with operation_canceled.
  void cancel();

  // An event came since the last read that returned DryRead (the last write that returned
  // Blocked), or none has been tried since registration.
  bool mayRead() const { return (ready_ & kReadable) != 0; }
  bool mayWrite() const { return (ready_ & kWritable) != 0; }
  // An event reported the peer's end of stream, or a hang-up or an error: a short read then
  // proves nothing, and the next read finds the rest or the end.
  bool hungUp() const { return (ready_ & kHungUp) != 0; }

  // The reads and writes (io.cpp): errors as values, EINTR retried. recv with MSG_PEEK returns
  // DryRead after a short peek: every byte still queued was seen, and the next raises an event.
  ReadResult read(std::span<char> into);
  ReadResult recv(std::span<char> into, int flags = 0);
  // For descriptors other than sockets: a pipe whose reader has gone raises SIGPIPE.
  WriteResult write(std::span<const char> from);
  // Always with MSG_NOSIGNAL.
  WriteResult send(std::span<const char> from, int flags = 0);
  AcceptResult accept(sockaddr* address = nullptr, socklen_t* size = nullptr);
  // Register the socket and connect it in one turn: an unconnected TCP socket reports a
  // hang-up, which the poller would see if it looked in between.
  ConnectResult connect(const sockaddr* address, socklen_t size);
  // The outcome of a connect in progress, once the socket is writable.
  std::error_code connectError() const;
  // Socket to pipe. The pipe must have room for `size`, so that EAGAIN is the socket's.
  ReadResult spliceTo(int pipeWrite, size_t size);
  // Pipe to socket. Ask for what the pipe holds, so that a short splice is the socket's.
  WriteResult spliceFrom(int pipeRead, size_t size);
  // Of an epoll set (one that holds another library's sockets): its events, without waiting.
  // Only an empty answer is a dry read, since a level-triggered member stays in the set's
  // ready list without raising a new event.
  ReadResult readEvents(std::span<epoll_event> into);

  ReadinessWait waitReadable(DryRead) { return ReadinessWait(*this, kReading); }
  ReadinessWait waitWritable(Blocked) { return ReadinessWait(*this, kWriting); }
  TimedReadinessWait waitReadable(DryRead, TimePoint deadline) { return {*this, kReading, deadline}; }
  TimedReadinessWait waitWritable(Blocked, TimePoint deadline) { return {*this, kWriting, deadline}; }

 private:
  friend class Loop;
  friend class ReadinessWait;

  static constexpr uint8_t kReading = 0;
  static constexpr uint8_t kWriting = 1;
  static constexpr uint8_t kReadable = 1;
  static constexpr uint8_t kWritable = 2;
  static constexpr uint8_t kHungUp = 4;

  void onEvents(uint32_t events);
  void completeAll(uint8_t direction, int error);
  bool hasWaiters() const { return waiters_[kReading].linked() || waiters_[kWriting].linked(); }

  DryRead readDry() {
    ready_ &= static_cast<uint8_t>(~kReadable);
    return DryRead();
  }
  Blocked writeBlocked() {
    ready_ &= static_cast<uint8_t>(~kWritable);
    return Blocked();
  }
  // What a read of n bytes (or -1 with errno) of `asked` says.
  ReadResult afterRead(ssize_t n, size_t asked);
  WriteResult afterWrite(ssize_t n, size_t asked);

  Loop* loop_ = nullptr;
  UniqueFd fd_;
  uint32_t generation_ = 0;
  uint8_t ready_ = 0;
  Framing framing_ = Framing::stream;
  std::array<IntrusiveLink, 2> waiters_;  // reading, writing
};

}  // namespace qm::event
