// The relay between a client and its backend connection, with half-close.
#include "tunnel/relay.h"

#include "tunnel/pools.h"

namespace qm {
namespace {

using namespace asio::experimental::awaitable_operators;

// Copies while the source has bytes; ends when it would block, at its end, or on an error.
net::awaitable<Burst> copyBurst(Stream& from, Stream& to, std::span<char> bytes) {
  for (;;) {
    const ReadResult got = from.readSome(bytes);
    switch (got.status) {
      case ReadStatus::wouldBlock:
        co_return Burst::idle;
      case ReadStatus::wantWrite:
        if (co_await from.waitWritable()) co_return Burst::failed;
        break;
      case ReadStatus::eof:
        co_return co_await to.shutdownSend() ? Burst::failed : Burst::ended;
      case ReadStatus::failed:
        co_return Burst::failed;
      case ReadStatus::data:
        if (co_await to.writeAll(bytes.first(got.size))) co_return Burst::failed;
        // A short read has most likely emptied the socket: wait instead of trying again.
        if (got.size < bytes.size() && !from.hasBuffered()) co_return Burst::idle;
        break;
    }
  }
}

}  // namespace

net::awaitable<void> copyDirection(Stream& from, Stream& to) {
  BufferPool& pool = localBufferPool();
  Burst burst = Burst::idle;
  while (burst == Burst::idle) {
    // An idle direction waits here holding no buffer.
    if (co_await from.waitReadable()) {
      burst = Burst::failed;
      break;
    }
    const BufferPool::Lease buffer = pool.take();
    burst = co_await copyBurst(from, to, buffer.bytes());
  }
  if (burst == Burst::failed) abortRelay(from, to);
}

net::awaitable<void> pipeAndClose(Stream& client, Stream& backend) {
  co_await (copyDirection(client, backend) && copyDirection(backend, client));
  backend.close();
  client.close();
}

}  // namespace qm
