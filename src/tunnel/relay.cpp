// The relay between a client and its backend connection, with half-close.
#include "tunnel/relay.h"

#include <utility>

#include "tunnel/pools.h"
#include "tunnel/splice.h"

namespace qm {
namespace {

// Copies while the source has bytes; ends when it would block, at its end, or on an error.
net::awaitable<Burst> copyBurst(Stream& from, Stream& to, std::span<char> bytes) {
  for (;;) {
    const ReadResult got = from.readSome(bytes);
    switch (got.status) {
      case ReadStatus::wouldBlock:
        co_return Burst::idle;
      case ReadStatus::wantWrite:
        if (auto [ec] = co_await from.ready(asio::socket_base::wait_write); ec) co_return Burst::failed;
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
  // Only bytes read ahead with the handshake can be waiting in OpenSSL unannounced. A burst
  // ends idle on a would-block read, and what OpenSSL then holds is an incomplete record:
  // the socket must be awaited, or this loop would spin and starve the other direction.
  bool skipWait = from.hasBuffered();
  while (burst == Burst::idle) {
    // An idle direction waits here holding no buffer.
    if (!std::exchange(skipWait, false)) {
      if (auto [ec] = co_await from.ready(asio::socket_base::wait_read); ec) {
        burst = Burst::failed;
        break;
      }
    }
    const BufferPool::Lease buffer = pool.take();
    burst = co_await copyBurst(from, to, buffer.bytes());
  }
  if (burst == Burst::failed) abortRelay(from, to);
}

namespace {

using Direction = net::awaitable<void> (*)(Stream& from, Stream& to);

// Lets the relay await the direction that runs as a task of its own: a timer that never
// expires on its own, cancelled when that task ends.
struct Join {
  explicit Join(const net::Executor& executor) : timer(executor, net::Timer::time_point::max()) {}
  net::awaitable<std::tuple<std::error_code>> wait() { return timer.async_wait(net::useTuple); }
  net::Timer timer;
  bool done = false;
};

// Apart from the relay's frame, since only a half-closed connection ever waits here.
net::awaitable<void> awaitOther(Join& join) {
  while (!join.done) co_await join.wait();
}

// Not a coroutine: its temporaries stay out of the relay's frame.
void spawnDirection(const net::Executor& executor, Direction direction, Stream& from, Stream& to, Join& join) {
  asio::co_spawn(executor, direction(from, to), [&join](std::exception_ptr) {
    join.done = true;
    join.timer.cancel();
  });
}

}  // namespace

net::awaitable<void> pipeAndClose(Stream& client, Stream& backend) {
  const Direction direction = client.isTls() || backend.isTls() ? copyDirection : spliceDirection;
  // One direction runs as a task of its own, the other right here. An idle connection carries
  // this frame for its whole life, so it is kept leaner than a parallel group.
  Join join(co_await asio::this_coro::executor);
  spawnDirection(join.timer.get_executor(), direction, backend, client, join);
  co_await direction(client, backend);
  co_await awaitOther(join);
  backend.close();
  client.close();
}

}  // namespace qm
