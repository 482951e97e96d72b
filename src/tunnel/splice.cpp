// The relay between two plain TCP connections, kernel to kernel through a pipe.
#include "tunnel/splice.h"

#include <fcntl.h>

#include <cerrno>
#include <tuple>

#include "tunnel/deadlines.h"
#include "tunnel/pools.h"

namespace qm {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Moves what the pipe holds to the destination socket, awaiting writability as needed.
net::awaitable<bool> drainPipe(const PipePool::Lease& pipe, size_t held, Stream& to, Deadline* idle) {
  while (held > 0) {
    const ssize_t n = ::splice(pipe.readEnd(), nullptr, to.fd(), nullptr, held, kSpliceFlags);
    if (n > 0) {
      if (idle) idle->touch();
      held -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && wouldBlock()) {
      if (auto [ec] = co_await to.ready(asio::socket_base::wait_write); ec) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// refused: the kernel refused the first splice, or no pipe could be had; the bytes are to be
// copied instead.
enum class SpliceEnd : uint8_t { idle, ended, refused, failed };

// Like copyBurst, kernel to kernel through a pipe of the pool that is held for this burst
// alone; never more than one buffer's worth sits in it. moved records that a byte has gone
// through, after which a refusal is a plain failure.
net::awaitable<SpliceEnd> spliceBurst(Stream& from, Stream& to, bool& moved, Deadline* idle) {
  auto taken = localPipePool().take();
  if (taken.error) co_return SpliceEnd::refused;  // no descriptor left for a pipe
  PipePool::Lease& pipe = taken.value;
  for (;;) {
    const ssize_t n = ::splice(from.fd(), nullptr, pipe.writeEnd(), nullptr, kCopyBufferSize, kSpliceFlags);
    if (n == 0) co_return SpliceEnd::ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock()) co_return SpliceEnd::idle;
      if (!moved && (errno == EINVAL || errno == ENOSYS)) co_return SpliceEnd::refused;
      pipe.discard();  // it may still hold bytes
      co_return SpliceEnd::failed;
    }
    moved = true;
    if (idle) idle->touch();
    if (const bool drained = co_await drainPipe(pipe, static_cast<size_t>(n), to, idle); !drained) {
      pipe.discard();
      co_return SpliceEnd::failed;
    }
    if (static_cast<size_t>(n) < kCopyBufferSize) co_return SpliceEnd::idle;
  }
}

}  // namespace

net::awaitable<DirectionEnd> spliceDirection(Stream& from, Stream& to, Deadline* idle) {
  bool moved = false;
  for (;;) {
    // While the socket is idle the emptied pipe is back in the pool (and, as in copyDirection,
    // the wait's result has no name that would take a slot in this frame).
    if (std::get<0>(co_await from.ready(asio::socket_base::wait_read))) co_return DirectionEnd::failed;
    const SpliceEnd end = co_await spliceBurst(from, to, moved, idle);
    if (end == SpliceEnd::ended) co_return DirectionEnd::eof;
    if (end == SpliceEnd::failed) co_return DirectionEnd::failed;
    if (end == SpliceEnd::refused) break;
  }
  co_return co_await copyDirection(from, to, idle);
}

}  // namespace qm
