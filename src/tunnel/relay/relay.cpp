// The relay between a client and its backend connection, with half-close.
#include "tunnel/relay/relay.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/report.h"
#include "tunnel/event/spawn.h"
#include "tunnel/relay/splice.h"

namespace qm {
namespace {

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

enum class Side : uint8_t { client, backend };

Side otherSide(Side side) { return side == Side::client ? Side::backend : Side::client; }

// What the two directions of one relay share: the direction they both run, the streams, and
// how the relay learns that the task running the other direction has ended. It lives in the
// relay's frame, which outlives every step of that task, as the relay returns only once
// otherDone is set; when the loop is destroyed with both pending, neither runs again, and their
// frames are destroyed without touching each other.
struct Relay;

// The relay's wait for the task of the other direction to end: no alarm, no list, only the
// relay's pointer to it.
class OtherEnd : public event::WaitFor<OtherEnd> {
 public:
  explicit OtherEnd(Relay& relay) : relay_(relay) {}

 private:
  friend class event::WaitFor<OtherEnd>;
  bool enter(std::coroutine_handle<> awaiting, event::Chain& chain);
  Relay& relay_;
};

struct Relay {
  Direction direction;
  const RelaySettings& settings;
  Stream& client;
  Stream& backend;
  Traffic* traffic = nullptr;  // when the connection is logged or counted
  // What the directions touch and count, set by the relay's watch; null: nothing.
  Flow* fromClient = nullptr;
  Flow* fromBackend = nullptr;
  event::Wait* waiter = nullptr;  // the relay while it waits for the other direction
  bool otherDone = false;
  RelayEnd end = RelayEnd::closed;  // the first end that was not a clean one, once faulted
  bool faulted = false;

  Stream& stream(Side side) { return side == Side::client ? client : backend; }

  Flow* flowFrom(Side source) const { return source == Side::client ? fromClient : fromBackend; }

  void otherEnded() {
    otherDone = true;
    if (waiter && waiter->waiting()) waiter->complete(0);
  }

  // The first fault says how the connection ended; the ones it causes on the other direction
  // (both streams are shut down after it) say nothing more.
  void fault(Side side, std::string_view what, std::string_view why) {
    if (faulted) return;
    faulted = true;
    end = side == Side::client ? RelayEnd::clientError : RelayEnd::backendError;
    if (!traffic) return;  // nobody reads the text
    traffic->fault.assign(what);
    if (!why.empty()) traffic->fault.append(": ").append(why);
  }
};

// A direction from `source` that did not end cleanly: a TLS stream cut short is a fault of its
// source, a failure one of the side its tally says failed.
void noteEnd(Relay& relay, Side source, DirectionEnd end) {
  if (end == DirectionEnd::eof) return;
  if (end == DirectionEnd::truncated) {
    relay.fault(source, "read", "unexpected eof while reading");
    return;
  }
  const Tally* tally = relay.traffic ? (source == Side::client ? &relay.traffic->fromClient : &relay.traffic->fromBackend)
                                     : nullptr;
  const bool writing = tally && tally->failedAt && std::string_view(tally->failedAt) == "write";
  relay.fault(writing ? otherSide(source) : source, writing ? "write" : "read", tally ? tally->error.message() : "");
}

// What the end of one direction means for both streams, decided here alone: at the end of its
// source's stream the destination's sending side is shut down (close_notify first on TLS); a
// failure, or a shutdown that fails, shuts both streams down, so that the other direction ends
// at once too. A TLS stream cut short is no end to pass on as a clean one: to a TLS
// destination it is a failure, so that its peer sees a TCP end without close_notify and can
// tell a cut stream from a finished one; a plain destination gets the end of stream it knows.
event::Task<void> settle(Relay& relay, Side source, DirectionEnd end) {
  Stream& from = relay.stream(source);
  Stream& to = relay.stream(otherSide(source));
  noteEnd(relay, source, end);
  if (end == DirectionEnd::eof || (end == DirectionEnd::truncated && !to.isTls())) {
    // Bound, not negated in place: g++ 12 miscompiles "!co_await".
    const std::error_code ec = co_await to.shutdownSend();
    if (!ec) co_return;
    relay.fault(otherSide(source), "shutdown", ec.message());
  }
  from.abort();
  to.abort();
}

// Called while an exception that escaped a direction is handled: it ends the connection like
// any failure, and is reported, since only a fault of the relay or a lack of memory throws.
void endOnException(Relay& relay, Side source) noexcept {
  relay.client.abort();
  relay.backend.abort();
  try {
    const char* what = escapedWhat();
    if (relay.settings.reporter) {
      relay.settings.reporter->warnIf(Error::fromText(what), "Connection ended by an internal error: %s.",
                                      std::string(relay.settings.label));
    }
    relay.fault(source, what, "");
  } catch (...) {  // without memory for the line there is nothing more to do
  }
}

// The action of a relay's idle deadline: both streams end, so both directions do.
void endIdleRelay(void* relay) {
  auto& ended = *static_cast<Relay*>(relay);
  ended.backend.endNow();
  ended.client.endNow();
}

// A relay without an idle time-out watches nothing, and its frame holds nothing for it; its
// directions count into the traffic's flows, when there is one.
struct Unwatched {
  explicit Unwatched(Relay& relay) {
    if (!relay.traffic) return;
    relay.fromClient = &relay.traffic->flowFromClient;
    relay.fromBackend = &relay.traffic->flowFromBackend;
  }
  bool expired() const { return false; }
};

// The idle deadline of a relay, in the relay's frame: armed for the tunnel's idle time-out and
// touched by both directions whenever bytes move, through the traffic's flows or, without
// one, through one flow of its own that counts nothing.
struct IdleWatch {
  Deadline deadline;
  Flow uncounted;

  IdleWatch(Relay& relay, DeadlineWheel& wheel) : deadline(wheel, endIdleRelay, &relay), uncounted{&deadline, nullptr} {
    if (relay.traffic) {
      relay.fromClient = &relay.traffic->flowFromClient;
      relay.fromBackend = &relay.traffic->flowFromBackend;
      relay.fromClient->idle = relay.fromBackend->idle = &deadline;
    } else {
      relay.fromClient = relay.fromBackend = &uncounted;
    }
    deadline.arm(relay.settings.idleTimeoutSeconds);
  }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  bool expired() const { return deadline.expired(); }
};

// The end once both directions have: the idle time-out when it ended them, else the first
// fault, else a clean close.
RelayEnd concludeRelay(const Relay& relay, bool idled) {
  if (!idled) return relay.end;
  if (relay.traffic) relay.traffic->fault.clear();  // what the deadline's shutdown made fail
  return RelayEnd::idleTimeout;
}

bool OtherEnd::enter(std::coroutine_handle<> awaiting, event::Chain& chain) {
  if (!begin(awaiting, chain) || relay_.otherDone) return false;
  relay_.waiter = this;
  suspended();
  return true;
}

// Apart from the relay's frame, since only a half-closed connection ever waits here. A wait
// that ends otherwise (its chain cancelled) is taken again: the other direction's task points
// into the relay's frame until it has ended.
event::Task<void> awaitOther(Relay& relay) {
  while (!relay.otherDone) co_await OtherEnd(relay);
  relay.waiter = nullptr;
}

// Backend to client, as a task of its own. Nothing escapes it, so that it always ends the way
// the relay awaits.
event::Task<void> otherDirection(Relay& relay) {
  try {
    co_await settle(relay, Side::backend,
                    co_await relay.direction(relay.backend, relay.client, relay.flowFrom(Side::backend)));
  } catch (...) {
    endOnException(relay, Side::backend);
  }
  relay.otherEnded();
}

// Not a coroutine: its temporaries stay out of the relay's frame.
void spawnOther(Relay& relay) { event::spawn(relay.backend.socket().loop(), otherDirection(relay)); }

// Client to backend right here, backend to client as a task of its own. An idle connection
// carries this frame for its whole life, so it is kept leaner than a parallel group, and only
// a relay with an idle time-out has a deadline in it (Watch, made from the relay and
// `watched`). Whatever ends this direction, the relay returns only after the task has ended too.
template <class Watch, class... Watched>
event::Task<RelayEnd> runRelay(Relay relay, Watched&... watched) {
  bool idled = false;
  {
    Watch watch(relay, watched...);  // not const: the directions touch its deadline
    spawnOther(relay);
    try {
      co_await settle(relay, Side::client,
                      co_await relay.direction(relay.client, relay.backend, relay.flowFrom(Side::client)));
    } catch (...) {
      endOnException(relay, Side::client);
    }
    if (!relay.otherDone) co_await awaitOther(relay);
    idled = watch.expired();
  }
  relay.backend.close();
  relay.client.close();
  co_return concludeRelay(relay, idled);
}

}  // namespace

event::Task<RelayEnd> pipeAndClose(Stream& client, Stream& backend, const RelaySettings& settings,
                                      Direction direction, DeadlineWheel* deadlines, Traffic* traffic) {
  if (deadlines && settings.idleTimeoutSeconds > 0) {
    return runRelay<IdleWatch>(Relay{direction, settings, client, backend, traffic}, *deadlines);
  }
  return runRelay<Unwatched>(Relay{direction, settings, client, backend, traffic});
}

event::Task<RelayEnd> pipeAndClose(Stream& client, Stream& backend, const RelaySettings& settings,
                                      DeadlineWheel& deadlines, Traffic* traffic) {
  return pipeAndClose(client, backend, settings, client.isTls() || backend.isTls() ? copyDirection : spliceDirection,
                      &deadlines, traffic);
}

}  // namespace qm
