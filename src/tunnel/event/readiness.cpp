// The reactor's private fields that the edge waits read and set, pinned to the Asio they
// were written against (see readiness.h).
#include "tunnel/event/readiness.h"

#ifdef QM_EDGE_WAITS

#include <cerrno>

namespace qm::net {
namespace edge {
namespace {

using DescriptorState = std::remove_pointer_t<Reactor::per_descriptor_data>;

// An explicit instantiation may name a private member; its friend hands the member out.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};

struct AcceptorImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>, Executor> Acceptor::*;
  friend type member(AcceptorImpl);
};
struct EpollFd {
  using type = int Reactor::*;
  friend type member(EpollFd);
};
struct Registered {
  using type = uint32_t DescriptorState::*;
  friend type member(Registered);
};
struct Speculative {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
  friend type member(Speculative);
};
struct TaskResult {
  using type = unsigned int asio::detail::scheduler_operation::*;
  friend type member(TaskResult);
};

template struct Expose<AcceptorImpl, &Acceptor::impl_>;
template struct Expose<EpollFd, &Reactor::epoll_fd_>;
template struct Expose<Registered, &DescriptorState::registered_events_>;
template struct Expose<Speculative, &DescriptorState::try_speculative_>;
template struct Expose<TaskResult, &asio::detail::scheduler_operation::task_result_>;

// A descriptor's state is, privately, the scheduler operation that carries its events.
asio::detail::scheduler_operation* asOperation(Reactor::per_descriptor_data data) {
  return (asio::detail::scheduler_operation*)data;  // NOLINT: a C cast may name a private base
}

}  // namespace

State& stateOf(Acceptor& acceptor) { return (acceptor.*member(AcceptorImpl{})).get_implementation(); }

int epollFd(Reactor& reactor) { return reactor.*member(EpollFd{}); }

uint32_t& registeredEvents(Reactor::per_descriptor_data data) { return data->*member(Registered{}); }

unsigned int& latestEvents(Reactor::per_descriptor_data data) { return asOperation(data)->*member(TaskResult{}); }

bool& trySpeculative(Reactor::per_descriptor_data data, int opType) { return (data->*member(Speculative{}))[opType]; }

}  // namespace edge

void freshRegistration(Socket& socket) {
  const Reactor::per_descriptor_data data = edge::stateOf(socket).reactor_data_;
  if (!data) return;
  edge::latestEvents(data) = 0;
  edge::trySpeculative(data, Reactor::read_op) = false;
  edge::trySpeculative(data, Reactor::write_op) = false;
}

std::error_code watchHangup(Socket& socket) {
  edge::State& state = edge::stateOf(socket);
  if (!state.reactor_data_) return {};
  uint32_t& registered = edge::registeredEvents(state.reactor_data_);
  if (registered & EPOLLRDHUP) return {};
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state.reactor_data_;
  if (::epoll_ctl(edge::epollFd(*reactorOf(socket)), EPOLL_CTL_MOD, state.socket_, &event) != 0) {
    return {errno, std::system_category()};
  }
  registered = event.events;
  return {};
}

void watchHangupAtNextRearm(Socket& socket) {
  const Reactor::per_descriptor_data data = edge::stateOf(socket).reactor_data_;
  if (data) edge::registeredEvents(data) |= EPOLLRDHUP;
}

}  // namespace qm::net

#endif
