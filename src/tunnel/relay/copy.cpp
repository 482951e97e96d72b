// One relay direction through a buffer: bytes read from one stream are written to the other.
#include "tunnel/relay/copy.h"

#include <utility>

#include "tunnel/event/deadlines.h"
#include "tunnel/event/turn.h"
#include "tunnel/relay/pools.h"

namespace qm {

event::Task<BurstEnd> copyBurst(Stream& from, Stream& to, Flow* flow, bool stopWhenFull) {
  const BufferPool::Lease buffer = localBufferPool().take();
  const std::span<char> bytes = buffer.bytes().first(to.isTls() ? kTlsCopyBufferSize : kCopyBufferSize);
  event::Loop& loop = co_await event::thisLoop();
  event::Turn turn(loop);
  for (;;) {
    ReadResult got = from.readSome(bytes);
    switch (got.status) {
      case ReadStatus::wouldBlock:
        co_return BurstEnd{Burst::idle, got.dry};
      case ReadStatus::wantWrite:
        if (const std::error_code ec = co_await from.writable(*got.blocked); ec) {
          noteFailure(flow, "read", ec);
          co_return BurstEnd{Burst::failed};
        }
        break;
      case ReadStatus::eof:
        co_return BurstEnd{Burst::ended};
      case ReadStatus::truncated:
        co_return BurstEnd{Burst::truncated};
      case ReadStatus::failed:
        noteFailure(flow, "read", got.error);
        co_return BurstEnd{Burst::failed};
      case ReadStatus::data:
        touch(flow);
        if (const std::error_code ec = co_await to.writeAll(bytes.first(got.size), idleOf(flow)); ec) {
          noteFailure(flow, "write", ec);
          co_return BurstEnd{Burst::failed};
        }
        deliver(flow, got.size);
        // A read that left nothing behind ends the burst without another read: the next
        // byte raises an event of its own.
        if (got.dry) co_return BurstEnd{Burst::idle, got.dry};
        if (stopWhenFull && got.size == bytes.size()) co_return BurstEnd{Burst::full};
        if (turn.over(got.size)) co_await loop.yield();
        break;
    }
  }
}

bool waitFailed(std::error_code waited, Flow* flow) {
  if (!waited) return false;
  noteFailure(flow, "read", waited);
  return true;
}

event::Task<DirectionEnd> copyDirection(Stream& from, Stream& to, Flow* flow) {
  for (;;) {
    // The first burst reads at once: a socket counts as readable until a read has found it dry,
    // and bytes read ahead with the handshake may wait in OpenSSL. A burst that ended idle hands
    // over its dry read, and the direction waits here holding no buffer. This frame is the one
    // every idle connection carries.
    const BurstEnd burst = co_await copyBurst(from, to, flow);
    if (burst.how == Burst::ended) co_return DirectionEnd::eof;
    if (burst.how == Burst::truncated) co_return DirectionEnd::truncated;
    if (burst.how == Burst::failed) co_return DirectionEnd::failed;
    if (!burst.dry) continue;
    if (waitFailed(co_await from.readable(*burst.dry), flow)) co_return DirectionEnd::failed;
  }
}

}  // namespace qm
