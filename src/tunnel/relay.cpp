// The relay between a client and its backend connection, with half-close.
#include "tunnel/relay.h"

#include <exception>
#include <tuple>
#include <utility>

#include "common/report.h"
#include "tunnel/splice.h"

namespace qm {
namespace {

// What the end of one direction means for both streams, decided here alone: at the end of its
// source's stream the destination's sending side is shut down; a failure, or a shutdown that
// fails, shuts both streams down, so that the other direction ends at once too.
net::awaitable<void> settle(DirectionEnd end, Stream& from, Stream& to) {
  if (end == DirectionEnd::eof) {
    // Bound, not negated in place: g++ 12 miscompiles "!co_await".
    if (const std::error_code ec = co_await to.shutdownSend(); !ec) co_return;
  }
  from.abort();
  to.abort();
}

// The text of the exception being handled.
const char* escapedWhat() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "not a standard exception";
  }
}

// Called while an exception that escaped a direction is handled: it ends the connection like
// any failure, and is reported, since only a fault of the relay or a lack of memory throws.
void endOnException(const TunnelPlan& plan, Stream& from, Stream& to) noexcept {
  from.abort();
  to.abort();
  try {
    plan.reporter.warnIf(Error::fromText(escapedWhat()), "Connection ended by an internal error: %s.", plan.label);
  } catch (...) {  // without memory for the line there is nothing more to do
  }
}

// What the two directions of one relay share: the direction they both run, the streams, and
// how the relay learns that the task running the other direction has ended. It lives in the
// relay's frame, which outlives every step of that task, as the relay returns only once
// otherDone is set; when the io_context is destroyed with both pending, neither runs again,
// and their frames are destroyed without touching each other.
struct Relay {
  Direction direction;
  const TunnelPlan& plan;
  Stream& client;
  Stream& backend;
  bool otherDone = false;
  net::Timer* waiter = nullptr;  // the relay's timer while it waits for the other direction

  void otherEnded() {
    otherDone = true;
    if (waiter) waiter->cancel();
  }
};

// Apart from the relay's frame, since only a half-closed connection ever waits here: a timer
// that never expires on its own, cancelled when the other direction has ended.
net::awaitable<void> awaitOther(Relay& relay) {
  net::Timer timer(co_await asio::this_coro::executor, net::Timer::time_point::max());
  relay.waiter = &timer;
  while (!relay.otherDone) co_await timer.async_wait(net::useTuple);
  relay.waiter = nullptr;
}

// Backend to client, as a task of its own. Nothing escapes it, so that it always ends the way
// the relay awaits.
net::awaitable<void> otherDirection(Relay& relay) {
  try {
    co_await settle(co_await relay.direction(relay.backend, relay.client), relay.backend, relay.client);
  } catch (...) {
    endOnException(relay.plan, relay.backend, relay.client);
  }
  relay.otherEnded();
}

// Not a coroutine: its temporaries stay out of the relay's frame.
void spawnOther(Relay& relay) {
  asio::co_spawn(relay.backend.socket().get_executor(), otherDirection(relay), asio::detached);
}

// Client to backend right here, backend to client as a task of its own. An idle connection
// carries this frame for its whole life, so it is kept leaner than a parallel group. Whatever
// ends this direction, the relay returns only after the task has ended too.
net::awaitable<void> runRelay(Relay relay) {
  spawnOther(relay);
  try {
    co_await settle(co_await relay.direction(relay.client, relay.backend), relay.client, relay.backend);
  } catch (...) {
    endOnException(relay.plan, relay.client, relay.backend);
  }
  if (!relay.otherDone) co_await awaitOther(relay);
  relay.backend.close();
  relay.client.close();
}

}  // namespace

net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, Direction direction) {
  return runRelay(Relay{direction, plan, client, backend});
}

net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan) {
  return pipeAndClose(client, backend, plan, client.isTls() || backend.isTls() ? copyDirection : spliceDirection);
}

}  // namespace qm
