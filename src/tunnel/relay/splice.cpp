// The relay between two plain TCP connections, kernel to kernel through a pipe.
#include "tunnel/relay/splice.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "tunnel/event/deadlines.h"
#include "tunnel/event/turn.h"
#include "tunnel/relay/pools.h"

namespace qm {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Moves what the pipe holds to the destination socket until it would block: what is left in
// the pipe, or -1 when the destination failed.
ssize_t drainPipe(const PipePool::Lease& pipe, size_t held, Stream& to, Flow* flow) {
  while (held > 0) {
    const event::WriteResult put = to.socket().spliceFrom(pipe.readEnd(), held);
    if (put.size > 0) {
      touch(flow);
      deliver(flow, put.size);
      held -= put.size;
    }
    if (put.blocked) break;
    if (put.error || put.size == 0) {
      noteFailure(flow, "write", put.error ? put.error : std::make_error_code(std::errc::broken_pipe));
      return -1;
    }
  }
  return static_cast<ssize_t>(held);
}

// more: the destination blocked and the source may hold more; turn: others wait for the worker
// and the source is not dry yet; refused: the kernel refused the first splice, or no pipe could
// be had, and the bytes are to be copied instead.
enum class SpliceEnd : uint8_t { idle, more, turn, ended, refused, failed };

// What one pass through a pipe did, and the bytes a blocked destination has not taken yet:
// they wait in a pooled copy buffer, so that no pipe (two descriptors) is held while the
// destination is awaited.
struct Pass {
  explicit Pass(SpliceEnd how) : end(how) {}
  Pass(SpliceEnd how, event::DryRead proof) : end(how), dry(proof) {}
  Pass(SpliceEnd how, size_t size, BufferPool::Lease lease) : end(how), parked(size), buffer(std::move(lease)) {}

  SpliceEnd end;
  std::optional<event::DryRead> dry;  // with idle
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
// without waiting, until the source would block or the turn is over; the pipe goes back to the
// pool empty before this returns. moved records that a byte has gone through, after which a
// refusal is a plain failure. A short splice says nothing of what the socket still holds (the
// pipe may have run out of slots), so only a would-block one ends the pass idle.
Pass splicePass(Stream& from, Stream& to, bool& moved, uint64_t& taken, event::Turn& turn, Flow* flow) {
  auto leased = localPipePool().take();
  if (leased.error) return Pass{SpliceEnd::refused};  // no descriptor left for a pipe
  PipePool::Lease& pipe = leased.value;
  for (;;) {
    const event::ReadResult got = from.socket().spliceTo(pipe.writeEnd(), kCopyBufferSize);
    if (got.end) return Pass{SpliceEnd::ended};
    if (got.dry) return Pass{SpliceEnd::idle, *got.dry};
    if (got.error) {
      if (!moved && (got.error.value() == EINVAL || got.error.value() == ENOSYS)) return Pass{SpliceEnd::refused};
      noteFailure(flow, "read", got.error);
      pipe.discard();  // as after every failure: the pool keeps the pipes of passes that went well
      return Pass{SpliceEnd::failed};
    }
    moved = true;
    taken += got.size;
    touch(flow);
    const ssize_t left = drainPipe(pipe, got.size, to, flow);
    if (left > 0) {
      Pass parked = park(pipe, static_cast<size_t>(left), SpliceEnd::more, flow);
      if (parked.end == SpliceEnd::failed) pipe.discard();  // it may still hold bytes
      return parked;
    }
    if (left < 0) {
      pipe.discard();
      return Pass{SpliceEnd::failed};
    }
    if (turn.over(got.size)) return Pass{SpliceEnd::turn};
  }
}

// How a burst ended, and with idle the proof of the dry read.
struct Spliced {
  explicit Spliced(SpliceEnd how, std::optional<event::DryRead> proof = std::nullopt) : end(how), dry(proof) {}

  SpliceEnd end;
  std::optional<event::DryRead> dry;
};

// Kernel to kernel while the destination keeps up, until the source would block; what the
// destination cannot take at once is written from a copy buffer, awaiting writability, with
// no pipe held meanwhile, and a turn that is over lets the others run first. taken counts the
// bytes taken from the source.
event::Task<Spliced> spliceBurst(Stream& from, Stream& to, bool& moved, uint64_t& taken, Flow* flow) {
  event::Loop& loop = co_await event::thisLoop();
  event::Turn turn(loop);
  for (;;) {
    const Pass pass = splicePass(from, to, moved, taken, turn, flow);
    if (pass.parked > 0) {
      if (const std::error_code ec = co_await to.writeAll(pass.buffer.bytes().first(pass.parked), idleOf(flow)); ec) {
        noteFailure(flow, "write", ec);
        co_return Spliced{SpliceEnd::failed};
      }
      deliver(flow, pass.parked);
    }
    if (pass.end == SpliceEnd::turn) co_await loop.yield();
    if (pass.end != SpliceEnd::more && pass.end != SpliceEnd::turn) co_return Spliced{pass.end, pass.dry};
  }
}

// What the next burst of a direction starts with. A short exchange costs least read into a
// buffer and written from it (two calls, no pipe); once a burst fills the buffer, the rest
// moves kernel to kernel, and so does the start of the next burst, until one stays short.
struct BurstPlan {
  bool bulk = false;

  // A burst copied up to its first full buffer, or spliced whole.
  event::Task<Spliced> run(Stream& from, Stream& to, bool& moved, Flow* flow) {
    if (!bulk) {
      const BurstEnd copied = co_await copyBurst(from, to, flow, true);
      if (copied.how != Burst::full) co_return Spliced{copiedEnd(copied.how), copied.dry};
    }
    uint64_t taken = 0;
    const Spliced end = co_await spliceBurst(from, to, moved, taken, flow);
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

event::Task<DirectionEnd> spliceDirection(Stream& from, Stream& to, Flow* flow) {
  bool moved = false;
  BurstPlan plan;
  for (;;) {
    // No pipe is held across a wait, here or in a burst. The first burst reads at once (a
    // socket counts as readable until a read has found it dry); the ones after it begin once the
    // source has announced bytes since the dry read that ended the one before.
    const Spliced end = co_await plan.run(from, to, moved, flow);
    if (end.end == SpliceEnd::ended) co_return DirectionEnd::eof;
    if (end.end == SpliceEnd::failed) co_return DirectionEnd::failed;
    if (end.end == SpliceEnd::refused) break;
    if (!end.dry) continue;
    if (waitFailed(co_await from.readable(*end.dry), flow)) co_return DirectionEnd::failed;
  }
  co_return co_await copyDirection(from, to, flow);
}

}  // namespace qm
