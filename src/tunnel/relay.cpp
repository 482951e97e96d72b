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
// source's stream the destination's sending side is shut down (close_notify first on TLS); a
// failure, or a shutdown that fails, shuts both streams down, so that the other direction ends
// at once too. A TLS stream cut short is no end to pass on as a clean one: to a TLS
// destination it is a failure, so that its peer sees a TCP end without close_notify and can
// tell a cut stream from a finished one; a plain destination gets the end of stream it knows.
net::awaitable<void> settle(DirectionEnd end, Stream& from, Stream& to) {
  if (end == DirectionEnd::eof || (end == DirectionEnd::truncated && !to.isTls())) {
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
  Deadline* idle = nullptr;      // the idle deadline, when the plan has an idle time-out
  net::Timer* waiter = nullptr;  // the relay's timer while it waits for the other direction
  bool otherDone = false;

  void otherEnded() {
    otherDone = true;
    if (waiter) waiter->cancel();
  }
};

// The action of a relay's idle deadline: both streams end, so both directions do.
void endIdleRelay(void* relay) {
  auto& ended = *static_cast<Relay*>(relay);
  ended.backend.endNow();
  ended.client.endNow();
}

// A relay without an idle time-out watches nothing, and its frame holds nothing for it.
struct Unwatched {
  explicit Unwatched(Relay&) {}
};

// The idle deadline of a relay, in the relay's frame: armed for the plan's idle time-out and
// touched by both directions whenever bytes move.
struct IdleWatch {
  Deadline deadline;

  IdleWatch(Relay& relay, DeadlineWheel& wheel) : deadline(wheel, endIdleRelay, &relay) {
    relay.idle = &deadline;
    deadline.arm(relay.plan.idleTimeoutSeconds);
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
    co_await settle(co_await relay.direction(relay.backend, relay.client, relay.idle), relay.backend, relay.client);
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
// carries this frame for its whole life, so it is kept leaner than a parallel group, and only
// a relay with an idle time-out has a deadline in it (Watch, made from the relay and
// `watched`). Whatever ends this direction, the relay returns only after the task has ended too.
template <class Watch, class... Watched>
net::awaitable<void> runRelay(Relay relay, Watched&... watched) {
  {
    Watch watch(relay, watched...);  // not const: the directions touch its deadline
    spawnOther(relay);
    try {
      co_await settle(co_await relay.direction(relay.client, relay.backend, relay.idle), relay.client, relay.backend);
    } catch (...) {
      endOnException(relay.plan, relay.client, relay.backend);
    }
    if (!relay.otherDone) co_await awaitOther(relay);
  }
  relay.backend.close();
  relay.client.close();
}

}  // namespace

net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, Direction direction,
                                  DeadlineWheel* deadlines) {
  if (deadlines && plan.idleTimeoutSeconds > 0) {
    return runRelay<IdleWatch>(Relay{direction, plan, client, backend}, *deadlines);
  }
  return runRelay<Unwatched>(Relay{direction, plan, client, backend});
}

net::awaitable<void> pipeAndClose(Stream& client, Stream& backend, const TunnelPlan& plan, DeadlineWheel& deadlines) {
  return pipeAndClose(client, backend, plan, client.isTls() || backend.isTls() ? copyDirection : spliceDirection,
                      &deadlines);
}

}  // namespace qm
