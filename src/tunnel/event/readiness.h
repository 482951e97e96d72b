// Readiness waits that cost no system call. The reactor registers every descriptor once,
// edge-triggered; its own wait re-arms the descriptor (EPOLL_CTL_MOD) each time, so that a
// level already there is reported again. A wait made right after the descriptor was seen
// drained (an EAGAIN, or a read shorter than asked) needs no re-arming: anything arriving
// after that raises a new edge, which completes the wait, or, when it came while nothing
// waited, makes the next wait complete at once. One thing a short read does not show is a
// peer's end of stream queued behind the bytes it returned: a descriptor whose hang-up is
// watched (EPOLLRDHUP) has it reported with the event, and a reader then reads to the end
// instead of trusting a short read. Only the networking units include this.
#pragma once

#include <cstdint>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tunnel/event/net.h"

#include <sys/epoll.h>

#include <asio/post.hpp>
#include <asio/version.hpp>

// Built on the reactor's operation interface of the Asio this engine is built with; any other
// falls back to the re-arming wait, which is always correct (QM_NO_EDGE_WAITS forces it, to
// check that it still builds).
#if ASIO_VERSION >= 102200 && ASIO_VERSION < 102300 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(QM_NO_EDGE_WAITS)
#define QM_EDGE_WAITS 1
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactive_socket_service.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace qm::net {

// What the edge waits of one descriptor share: how many of each kind are pending, and whether
// an event has reported the peer's hang-up (or an error), after which no short read is
// trusted to have emptied the socket.
struct EdgeState {
  uint8_t waiters[2] = {0, 0};  // for reading, for writing
  bool hungUp = false;
};

#ifdef QM_EDGE_WAITS

using Reactor = asio::detail::reactor;

namespace edge {

// The reactor's own fields that Asio keeps private (readiness.cpp): its epoll set, the events
// a descriptor is registered for, the events of its latest readiness, and whether the next
// wait of a kind tries its operation first.
int epollFd(Reactor& reactor);
uint32_t& registeredEvents(Reactor::per_descriptor_data data);
unsigned int& latestEvents(Reactor::per_descriptor_data data);
bool& trySpeculative(Reactor::per_descriptor_data data, int opType);

using State = asio::detail::reactive_socket_service_base::base_implementation_type;

// The socket service's state of a socket, which Asio keeps protected.
struct SocketImpl : Socket {
  static constexpr auto member() { return &SocketImpl::impl_; }
};

inline State& stateOf(Socket& socket) { return (socket.*SocketImpl::member()).get_implementation(); }
// An acceptor keeps it private; see readiness.cpp.
State& stateOf(Acceptor& acceptor);

// A wait operation that is done whenever it is performed. The last waiter of its kind on the
// descriptor also reports it exhausted, so that the reactor skips its next speculative try
// until a new event has come; with others still queued behind it, they complete on the same
// event (an exhausted one would leave them for the next).
template <class Handler, class IoExecutor>
class WaitOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(const std::error_code& success, Handler& handler, const IoExecutor& ioExecutor, EdgeState* edge, int kind,
         Reactor::per_descriptor_data data)
      : reactor_op(success, &WaitOp::perform, &WaitOp::complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor),
        edge_(edge),
        data_(data),
        kind_(static_cast<uint8_t>(kind)) {
    ++edge_->waiters[kind_];
  }

  static status perform(reactor_op* base) {
    auto* op = static_cast<WaitOp*>(base);
    if (latestEvents(op->data_) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) op->edge_->hungUp = true;
    if (op->counted_) {
      op->counted_ = false;
      --op->edge_->waiters[op->kind_];
    }
    return op->edge_->waiters[op->kind_] == 0 ? done_and_exhausted : done;
  }

  static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
    auto* op = static_cast<WaitOp*>(base);
    // Without an owner the context is going away, and the waiters' stream may be gone already.
    if (owner && op->counted_) --op->edge_->waiters[op->kind_];
    ptr p = {std::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    asio::detail::binder1<Handler, std::error_code> handler(op->handler_, op->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block block(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  EdgeState* edge_;  // counts this wait among its kind's until it is performed
  Reactor::per_descriptor_data data_;
  uint8_t kind_;         // 0 reading, 1 writing
  bool counted_ = true;  // not performed yet (a cancelled wait never is)
};

// Per-operation cancellation, as the reactor's own waits have it (a dial time-out cancels
// the waits of the dial it bounds).
class Cancellation {
 public:
  Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int fd, int opType)
      : reactor_(reactor), data_(data), fd_(fd), opType_(opType) {}
  void operator()(asio::cancellation_type_t type) {
    constexpr auto handled =
        asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
    if (!!(type & handled)) reactor_->cancel_ops_by_key(fd_, *data_, opType_, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
  int opType_;
};

struct Initiate {
  template <class Handler, class IoObject>
  void operator()(Handler&& handler, Reactor* reactor, IoObject* object, int opType, EdgeState* edge) const {
    using Op = WaitOp<std::decay_t<Handler>, typename IoObject::executor_type>;
    auto& state = stateOf(*object);
    const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(std::error_code{}, handler, object->get_executor(), edge,
                      opType == Reactor::write_op ? 1 : 0, state.reactor_data_);
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<Cancellation>(reactor, &state.reactor_data_, state.socket_, opType);
    }
    reactor->start_op(opType, state.socket_, state.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace edge

// The reactor serving an I/O object's descriptor, looked up once per stream.
template <class IoObject>
Reactor* reactorOf(IoObject& object) {
  return &asio::use_service<Reactor>(static_cast<asio::execution_context&>(object.get_executor().context()));
}

// Tells Asio that a descriptor it was given is non-blocking already (accept4 and socket with
// SOCK_NONBLOCK), so that no wait sets it again with an ioctl, and that it is no duplicate of
// another, so that closing it leaves its removal from the epoll set to the kernel.
template <class IoObject>
void adoptDescriptor(IoObject& object) {
  auto& state = edge::stateOf(object).state_;
  state |= asio::detail::socket_ops::internal_non_blocking;
  state &= static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
}

// Makes the descriptor non-blocking unless Asio knows it is: the edge waits bypass the socket
// service that would otherwise do so at the first wait, and the streams read it directly.
template <class IoObject>
std::error_code ensureNonBlocking(IoObject& object) {
  auto& state = edge::stateOf(object);
  std::error_code ec;
  if (!(state.state_ & asio::detail::socket_ops::non_blocking)) {
    asio::detail::socket_ops::set_internal_non_blocking(state.socket_, state.state_, true, ec);
  }
  return ec;
}

// Awaits the next edge of the descriptor's readiness; see the top of this file for when that
// is correct. edge is the descriptor's, and must outlive the wait.
template <class IoObject>
awaitable<std::tuple<std::error_code>> edgeReady(Reactor* reactor, IoObject& object, asio::socket_base::wait_type type,
                                                 EdgeState& edge) {
  const int opType = type == asio::socket_base::wait_write ? Reactor::write_op : Reactor::read_op;
  return asio::async_initiate<decltype(useTuple), void(std::error_code)>(edge::Initiate{}, useTuple, reactor, &object,
                                                                           opType, &edge);
}

// For a descriptor registered just now, with no event taken since: the reactor's first waits
// then need no speculative try (the registration reports what is there as an event), and a
// reused registration forgets the events of the descriptor it served before.
void freshRegistration(Socket& socket);
// Has the peer's hang-up reported with the events, at the cost of one re-registration.
std::error_code watchHangup(Socket& socket);
// The same, with no system call of its own: for a socket whose next wait re-arms it anyway
// (a connect's), which registers the hang-up with it.
void watchHangupAtNextRearm(Socket& socket);

#else

struct Reactor {};

template <class IoObject>
Reactor* reactorOf(IoObject&) {
  return nullptr;
}

template <class IoObject>
void adoptDescriptor(IoObject&) {}

template <class IoObject>
std::error_code ensureNonBlocking(IoObject& object) {
  std::error_code ec;
  object.non_blocking(true, ec);
  return ec;
}

template <class IoObject>
awaitable<std::tuple<std::error_code>> edgeReady(Reactor*, IoObject& object, asio::socket_base::wait_type type,
                                                 EdgeState&) {
  return object.async_wait(type, useTuple);
}

inline void freshRegistration(Socket&) {}
inline std::error_code watchHangup(Socket&) { return {}; }
inline void watchHangupAtNextRearm(Socket&) {}

#endif

}  // namespace qm::net

namespace qm::net {

// Completes at once, with no error: the caller tries its operation again instead of waiting.
template <class IoObject>
awaitable<std::tuple<std::error_code>> tryAgain(IoObject& object) {
  return asio::async_initiate<decltype(useTuple), void(std::error_code)>(
      [](auto handler, auto executor) {
        asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(std::error_code{}); });
      },
      useTuple, object.get_executor());
}

}  // namespace qm::net
