// The relay between two plain TCP connections, kernel to kernel through a pipe.
#include "tunnel/relay/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <tuple>
#include <utility>

#include "tunnel/event/deadlines.h"
#include "tunnel/relay/pools.h"

namespace qm {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

std::error_code lastError() { return {errno, std::generic_category()}; }

// Moves what the pipe holds to the destination socket until it would block: what is left in
// the pipe, or -1 when the destination failed.
ssize_t drainPipe(const PipePool::Lease& pipe, size_t held, Stream& to, Flow* flow) {
  while (held > 0) {
    const ssize_t n = ::splice(pipe.readEnd(), nullptr, to.fd(), nullptr, held, kSpliceFlags);
    if (n > 0) {
      touch(flow);
      deliver(flow, static_cast<size_t>(n));
      held -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && wouldBlock()) {
      break;
    } else {
      noteFailure(flow, "write", n < 0 ? lastError() : std::make_error_code(std::errc::broken_pipe));
      return -1;
    }
  }
  return static_cast<ssize_t>(held);
}

// more: the destination blocked and the source may hold more; refused: the kernel
// refused the first splice, or no pipe could be had, and the bytes are to be copied instead.
enum class SpliceEnd : uint8_t { idle, more, ended, refused, failed };

// What one pass through a pipe did, and the bytes a blocked destination has not taken yet:
// they wait in a pooled copy buffer, so that no pipe (two descriptors) is held while the
// destination is awaited.
struct Pass {
  explicit Pass(SpliceEnd how) : end(how) {}
  Pass(SpliceEnd how, size_t size, BufferPool::Lease lease) : end(how), parked(size), buffer(std::move(lease)) {}

  SpliceEnd end;
  size_t parked = 0;
  BufferPool::Lease buffer;
};

// Reads what the pipe still holds (at most one buffer's worth) into a copy buffer.
Pass park(const PipePool::Lease& pipe, size_t held, SpliceEnd end, Flow* flow) {
  Pass pass(end, held, localBufferPool().take());
  char* const bytes = pass.buffer.bytes().data();
  for (size_t got = 0; got < held;) {
    const ssize_t n = ::read(pipe.readEnd(), bytes + got, held - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      noteFailure(flow, "read", n < 0 ? lastError() : std::make_error_code(std::errc::io_error));
      return Pass{SpliceEnd::failed};
    }
  }
  return pass;
}

// Splices from the source through a pipe of the pool to the destination while both keep up,
// without waiting, until the source would block; the pipe goes back to the pool empty before
// this returns. moved records that a byte has gone through, after which a refusal is a plain
// failure. A short splice says nothing of what the socket still holds (the pipe may have run
// out of slots), so only a would-block one ends the pass idle.
Pass splicePass(Stream& from, Stream& to, bool& moved, uint64_t& taken, Flow* flow) {
  auto leased = localPipePool().take();
  if (leased.error) return Pass{SpliceEnd::refused};  // no descriptor left for a pipe
  PipePool::Lease& pipe = leased.value;
  for (;;) {
    const ssize_t n = ::splice(from.fd(), nullptr, pipe.writeEnd(), nullptr, kCopyBufferSize, kSpliceFlags);
    if (n == 0) return Pass{SpliceEnd::ended};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock()) {
        from.noteRead(true);
        return Pass{SpliceEnd::idle};
      }
      if (!moved && (errno == EINVAL || errno == ENOSYS)) return Pass{SpliceEnd::refused};
      noteFailure(flow, "read", lastError());
      pipe.discard();  // as after every failure: the pool keeps the pipes of passes that went well
      return Pass{SpliceEnd::failed};
    }
    moved = true;
    taken += static_cast<uint64_t>(n);
    from.noteRead(false);
    touch(flow);
    const ssize_t left = drainPipe(pipe, static_cast<size_t>(n), to, flow);
    if (left > 0) {
      Pass parked = park(pipe, static_cast<size_t>(left), SpliceEnd::more, flow);
      if (parked.end == SpliceEnd::failed) pipe.discard();  // it may still hold bytes
      return parked;
    }
    if (left < 0) {
      pipe.discard();
      return Pass{SpliceEnd::failed};
    }
  }
}

// Kernel to kernel while the destination keeps up, until the source would block; what the
// destination cannot take at once is written from a copy buffer, awaiting writability, with
// no pipe held meanwhile. taken counts the bytes taken from the source.
net::awaitable<SpliceEnd> spliceBurst(Stream& from, Stream& to, bool& moved, uint64_t& taken, Flow* flow) {
  for (;;) {
    const Pass pass = splicePass(from, to, moved, taken, flow);
    if (pass.parked > 0) {
      if (const std::error_code ec = co_await to.writeAll(pass.buffer.bytes().first(pass.parked), idleOf(flow)); ec) {
        noteFailure(flow, "write", ec);
        co_return SpliceEnd::failed;
      }
      deliver(flow, pass.parked);
    }
    if (pass.end != SpliceEnd::more) co_return pass.end;
  }
}

// What the next burst of a direction starts with. A short exchange costs least read into a
// buffer and written from it (two calls, no pipe); once a burst fills the buffer, the rest
// moves kernel to kernel, and so does the start of the next burst, until one stays short.
struct BurstPlan {
  bool bulk = false;

  // A burst copied up to its first full buffer, or spliced whole.
  net::awaitable<SpliceEnd> run(Stream& from, Stream& to, bool& moved, Flow* flow) {
    if (!bulk) {
      const Burst copied = co_await copyBurst(from, to, flow, true);
      if (copied != Burst::full) co_return copiedEnd(copied);
    }
    uint64_t taken = 0;
    const SpliceEnd end = co_await spliceBurst(from, to, moved, taken, flow);
    bulk = taken >= kCopyBufferSize;
    co_return end;
  }

  static SpliceEnd copiedEnd(Burst copied) {
    if (copied == Burst::idle) return SpliceEnd::idle;
    if (copied == Burst::ended) return SpliceEnd::ended;
    return SpliceEnd::failed;  // a plain stream is never cut short
  }
};

}  // namespace

net::awaitable<DirectionEnd> spliceDirection(Stream& from, Stream& to, Flow* flow) {
  bool moved = false;
  BurstPlan plan;
  for (;;) {
    // No pipe is held across a wait, here or in a burst (and, as in copyDirection, the wait's
    // result has no name that would take a slot in this frame).
    if (waitFailed(co_await from.ready(asio::socket_base::wait_read), flow)) co_return DirectionEnd::failed;
    const SpliceEnd end = co_await plan.run(from, to, moved, flow);
    if (end == SpliceEnd::ended) co_return DirectionEnd::eof;
    if (end == SpliceEnd::failed) co_return DirectionEnd::failed;
    if (end == SpliceEnd::refused) break;
  }
  co_return co_await copyDirection(from, to, flow);
}

}  // namespace qm
