// One relay direction through a buffer: bytes read from one stream are written to the other.
#include "tunnel/relay/copy.h"

#include <tuple>
#include <utility>

#include "tunnel/event/deadlines.h"
#include "tunnel/relay/pools.h"

namespace qm {

net::awaitable<Burst> copyBurst(Stream& from, Stream& to, Flow* flow, bool stopWhenFull) {
  const BufferPool::Lease buffer = localBufferPool().take();
  const std::span<char> bytes = buffer.bytes().first(to.isTls() ? kTlsCopyBufferSize : kCopyBufferSize);
  for (;;) {
    const ReadResult got = from.readSome(bytes);
    switch (got.status) {
      case ReadStatus::wouldBlock:
        co_return Burst::idle;
      case ReadStatus::wantWrite:
        if (auto [ec] = co_await from.ready(asio::socket_base::wait_write); ec) {
          noteFailure(flow, "read", ec);
          co_return Burst::failed;
        }
        break;
      case ReadStatus::eof:
        co_return Burst::ended;
      case ReadStatus::truncated:
        co_return Burst::truncated;
      case ReadStatus::failed:
        noteFailure(flow, "read", got.error);
        co_return Burst::failed;
      case ReadStatus::data:
        touch(flow);
        if (const std::error_code ec = co_await to.writeAll(bytes.first(got.size), idleOf(flow)); ec) {
          noteFailure(flow, "write", ec);
          co_return Burst::failed;
        }
        deliver(flow, got.size);
        // A read that left nothing behind ends the burst without another read: the next
        // byte raises an edge of its own.
        if (got.size < bytes.size() && from.readDry()) co_return Burst::idle;
        if (stopWhenFull && got.size == bytes.size()) co_return Burst::full;
        break;
    }
  }
}

bool waitFailed(const std::tuple<std::error_code>& waited, Flow* flow) {
  if (!std::get<0>(waited)) return false;
  noteFailure(flow, "read", std::get<0>(waited));
  return true;
}

net::awaitable<DirectionEnd> copyDirection(Stream& from, Stream& to, Flow* flow) {
  // Only bytes read ahead with the handshake can be waiting in OpenSSL unannounced. A burst
  // ends idle on a would-block read, and what OpenSSL then holds is an incomplete record:
  // the socket must be awaited, or this loop would spin and starve the other direction.
  bool skipWait = from.hasBuffered();
  for (;;) {
    // An idle direction waits here holding no buffer. Its frame is the one every idle
    // connection carries, and a bound name for the wait's result would take a slot of its own.
    if (!std::exchange(skipWait, false)) {
      if (waitFailed(co_await from.ready(asio::socket_base::wait_read), flow)) co_return DirectionEnd::failed;
    }
    const Burst burst = co_await copyBurst(from, to, flow);
    if (burst == Burst::ended) co_return DirectionEnd::eof;
    if (burst == Burst::truncated) co_return DirectionEnd::truncated;
    if (burst == Burst::failed) co_return DirectionEnd::failed;
  }
}

}  // namespace qm
