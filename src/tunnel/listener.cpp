// The accept loops of a worker: every tunnel's listening socket, and the connections taken.
#include "tunnel/listener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "tunnel/connection.h"
#include "tunnel/net.h"

namespace qm {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// Connections taken per readiness of the listening socket before others get a turn.
constexpr int kAcceptBatch = 32;
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{1000};

milliseconds nextPause(milliseconds pause) { return pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause); }

std::string exceptionText(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Where an exception that escaped a connection's task lands: the connection is over (its
// frame, and with it both sockets, is gone), and the fault is said, not swallowed.
void reportEscaped(const TunnelPlan& plan, const std::exception_ptr& escaped) {
  if (!escaped) return;
  plan.reporter.warnIf(Error::fromText(exceptionText(escaped)), "Connection ended by an internal error: %s.",
                       plan.label);
}

void startConnection(const net::Executor& executor, UniqueFd accepted, const ListeningTunnel& tunnel) {
  const TunnelPlan& plan = *tunnel.plan;
  asio::co_spawn(executor, handleConn(std::move(accepted), tunnel.ipv6, plan),
                 [&plan](std::exception_ptr escaped) { reportEscaped(plan, escaped); });
}

// Accepts for ever on this worker's copy of the listening socket; the connections run on the
// same worker. Workers that share the socket take one connection per readiness, so that a
// connection goes to whichever worker is idle first rather than a batch to the first awake;
// a lone worker takes a batch. A failed accept (no descriptor left, say) is reported and
// followed by a pause that doubles up to a second, so that a full descriptor table does not
// spin a core.
net::awaitable<void> acceptLoop(std::unique_ptr<net::Acceptor> acceptor, const ListeningTunnel& tunnel, int batch) {
  const int fd = acceptor->native_handle();
  const auto executor = acceptor->get_executor();
  net::Timer timer(executor);
  milliseconds pause{0};
  for (;;) {
    auto [ec] = co_await acceptor->async_wait(net::Acceptor::wait_read, net::useTuple);
    for (int taken = 0; !ec && taken < batch; ++taken) {
      UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (peer.valid()) {
        pause = milliseconds{0};
        startConnection(executor, std::move(peer), tunnel);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR && errno != ECONNABORTED) {  // a connection gone before accept is none
        ec = std::error_code(errno, std::generic_category());
      }
    }
    if (!ec) continue;
    tunnel.plan->reporter.warnIf(Error::fromCode(ec, "accept tcp " + tunnel.plan->listenAddress),
                                 "Failed to build connect from client: %s.", tunnel.plan->label);
    pause = nextPause(pause);
    timer.expires_after(pause);
    co_await timer.async_wait(net::useTuple);
  }
}

// An accept loop that ends by an exception is a fault of ours: the worker says so and ends
// abnormally, and the supervisor starts another in its place.
void acceptLoopEnded(const TunnelPlan& plan, const std::exception_ptr& escaped) {
  if (!escaped) return;
  plan.reporter.warnIf(Error::fromText(exceptionText(escaped)), "Accept loop ended by an internal error: %s.",
                       plan.label);
  std::abort();
}

}  // namespace

// The first acceptor makes the context's poll, event and timer descriptors, before the worker
// takes any connection: made later, with the table full, Asio would throw there and the
// accepted descriptor would be lost with it.
Error serveTunnels(asio::io_context& io, const std::vector<ListeningTunnel>& tunnels, bool sharedWithOthers) {
  const int batch = sharedWithOthers ? 1 : kAcceptBatch;
  for (const ListeningTunnel& tunnel : tunnels) {
    // Each worker's acceptor owns a duplicate, so the supervisor's descriptor stays its own.
    UniqueFd own(::fcntl(tunnel.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return Error::fromErrno(errno, "duplicate listening socket " + tunnel.plan->listenAddress);
    auto acceptor = std::make_unique<net::Acceptor>(io);
    std::error_code ec;
    acceptor->assign(tunnel.ipv6 ? tcp::v6() : tcp::v4(), own.get(), ec);
    if (ec) return Error::fromCode(ec, "listen on " + tunnel.plan->listenAddress);
    own.release();
    const TunnelPlan& plan = *tunnel.plan;
    asio::co_spawn(io, acceptLoop(std::move(acceptor), tunnel, batch),
                   [&plan](std::exception_ptr escaped) { acceptLoopEnded(plan, escaped); });
  }
  return {};
}

}  // namespace qm
