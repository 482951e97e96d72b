// The relay between two plain TCP connections, kernel to kernel through a pipe.
#include "tunnel/splice.h"

#include <fcntl.h>

#include <cerrno>

#include "tunnel/pools.h"
#include "tunnel/relay.h"

namespace qm {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Moves what the pipe holds to the destination socket, awaiting writability as needed.
net::awaitable<bool> drainPipe(const PipePool::Lease& pipe, size_t held, Stream& to) {
  while (held > 0) {
    const ssize_t n = ::splice(pipe.readEnd(), nullptr, to.fd(), nullptr, held, kSpliceFlags);
    if (n > 0) {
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

enum class SpliceEnd { idle, ended, refused, failed };

// Like copyBurst, kernel to kernel; never more than one buffer's worth sits in the pipe.
// moved records that a byte has gone through, after which a refusal is a plain failure.
net::awaitable<SpliceEnd> spliceBurst(const PipePool::Lease& pipe, Stream& from, Stream& to, bool& moved) {
  for (;;) {
    const ssize_t n = ::splice(from.fd(), nullptr, pipe.writeEnd(), nullptr, kCopyBufferSize, kSpliceFlags);
    if (n == 0) co_return co_await to.shutdownSend() ? SpliceEnd::failed : SpliceEnd::ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock()) co_return SpliceEnd::idle;
      if (!moved && (errno == EINVAL || errno == ENOSYS)) co_return SpliceEnd::refused;
      co_return SpliceEnd::failed;
    }
    moved = true;
    if (!co_await drainPipe(pipe, static_cast<size_t>(n), to)) co_return SpliceEnd::failed;
    if (static_cast<size_t>(n) < kCopyBufferSize) co_return SpliceEnd::idle;
  }
}

}  // namespace

net::awaitable<void> spliceDirection(Stream& from, Stream& to) {
  PipePool& pipes = localPipePool();
  bool moved = false;
  for (;;) {
    if (auto [ec] = co_await from.ready(asio::socket_base::wait_read); ec) break;
    auto taken = pipes.take();
    if (taken.error) {  // no descriptor left for a pipe: copy instead
      co_await copyDirection(from, to);
      co_return;
    }
    // While the socket is idle the emptied pipe goes back to the pool.
    const SpliceEnd end = co_await spliceBurst(taken.value, from, to, moved);
    if (end == SpliceEnd::idle) continue;
    if (end == SpliceEnd::ended) co_return;
    if (end == SpliceEnd::refused) {
      co_await copyDirection(from, to);
      co_return;
    }
    taken.value.discard();  // it may still hold bytes
    break;
  }
  abortRelay(from, to);
}

}  // namespace qm
