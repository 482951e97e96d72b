// The listener task of one tunnel: contexts, the listening socket, the accept loop.
#include "tunnel/listener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "cli/options.h"
#include "common/report.h"
#include "tunnel/address.h"
#include "tunnel/connection.h"
#include "tunnel/runner.h"
#include "tunnel/sockopts.h"

namespace qm {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// Connections taken per readiness of the listening socket before others get a turn.
constexpr int kAcceptBatch = 32;
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{1000};

// The connect side's context is built once here; a bad settings string stops the program as
// it would on the first connection.
void buildConnectSide(TunnelPlan& plan) {
  const TCPConnect& connect = plan.tunnel.Connect;
  plan.connectTls = connect.ConnectTLS;
  if (!plan.connectTls) return;
  ContextBuild built = buildClientContext(connect);
  CheckError(built.customError, true, 2, optMono, "Tunnel %s connect settings is invalid.", plan.label);
  plan.clientCtx = std::move(built.ctx);
  plan.clientCtxError = built.error;
  plan.clientDynamicRecords = !built.options.dynamicRecordSizingDisabled;
  plan.clientBadPairs = std::move(built.badPairs);
  plan.clientBadCaFiles = std::move(built.badCaFiles);
}

// Returns the error that keeps the listen side from serving TLS (no certificate at all).
Error buildListenSide(TunnelPlan& plan) {
  const TCPListen& listen = plan.tunnel.Listen;
  if (!listen.Certs || listen.Certs->empty()) return {};
  ContextBuild built = buildServerContext(listen);
  for (const PairFailure& bad : built.badPairs) {
    CheckError(bad.error, false, -1, optMono, "Failed to load server certificate: %s.", bad.certFile);
  }
  for (const std::string& file : built.badCaFiles) {
    OutputError(false, -1, optMono, "Falied to load CA certificate file: %s.", file);
  }
  CheckError(built.customError, true, 2, optMono, "Tunnel %s listen settings is invalid.", plan.label);
  if (built.error) return built.error;
  plan.serverCtx = std::move(built.ctx);
  plan.serverDynamicRecords = !built.options.dynamicRecordSizingDisabled;
  return {};
}

Error listenError(const std::string& address, std::string_view step, std::error_code ec) {
  return Error::fromCode(ec, "listen tcp " + address + ": " + std::string(step));
}

// The endpoint to bind: every local address (IPv6 with IPv4 mapped where the host has it), a
// numeric address, or the first address of a name, IPv4 preferred.
Result<tcp::endpoint> listenEndpoint(const net::Executor& executor, const HostPort& target, const std::string& address) {
  if (target.host.empty()) return {tcp::endpoint(tcp::v6(), target.port), {}};
  std::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(target.host, ec);
  if (!ec) return {tcp::endpoint(numeric, target.port), {}};
  net::Resolver resolver(executor);
  const auto results = resolver.resolve(target.host, std::to_string(target.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return {{}, listenError(address, "lookup " + target.host, ec)};
  auto ipv4 = std::find_if(results.begin(), results.end(),
                           [](const auto& entry) { return entry.endpoint().address().is_v4(); });
  return {(ipv4 != results.end() ? *ipv4 : *results.begin()).endpoint(), {}};
}

Error openListener(net::Acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address, bool anyAddress) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && anyAddress) return openListener(acceptor, tcp::endpoint(tcp::v4(), endpoint.port()), address, false);
  if (ec) return listenError(address, "socket", ec);
  if (auto err = tuneListener(acceptor.native_handle())) return Error::fromText("listen tcp " + address + ": " + err.text());
  if (anyAddress) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return listenError(address, "bind", ec);
  acceptor.listen(listenBacklog(), ec);
  if (ec) return listenError(address, "listen", ec);
  return {};
}

Error startListening(net::Acceptor& acceptor, const std::string& address) {
  const auto target = splitHostPort(address);
  if (target.error) return Error::fromText("listen tcp " + target.error.text());
  const auto endpoint = listenEndpoint(acceptor.get_executor(), target.value, address);
  if (endpoint.error) return endpoint.error;
  return openListener(acceptor, endpoint.value, address, target.value.host.empty());
}

milliseconds nextPause(milliseconds pause) { return pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause); }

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
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (peer >= 0) {
        pause = milliseconds{0};
        asio::co_spawn(executor, handleConn(peer, tunnel.ipv6, *tunnel.plan), asio::detached);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR && errno != ECONNABORTED) {  // a connection gone before accept is none
        ec = std::error_code(errno, std::generic_category());
      }
    }
    if (!ec) continue;
    CheckError(Error::fromCode(ec, "accept tcp " + tunnel.address), false, -1, optMono,
               "Failed to build connect from client: %s.", tunnel.plan->label);
    pause = nextPause(pause);
    timer.expires_after(pause);
    co_await timer.async_wait(net::useTuple);
  }
}

}  // namespace

net::awaitable<void> initTunnel(Tunnel tunnel, std::vector<ListeningTunnel>& ready) {
  // The plan stays where it is for the life of the listener: connections and the pin checks
  // inside both contexts read it.
  auto plan = std::make_unique<TunnelPlan>();
  plan->tunnel = std::move(tunnel);
  plan->label = plan->tunnel.Name();
  plan->backendAddress = joinHostPort(plan->tunnel.Connect.Addr, plan->tunnel.Connect.Port);
  plan->dialTimeoutNanos = dialTimeoutNanos(plan->tunnel.Connect.Timeout);
  const std::string address = joinHostPort(plan->tunnel.Listen.Addr, plan->tunnel.Listen.Port);

  buildConnectSide(*plan);
  net::Acceptor acceptor(co_await asio::this_coro::executor);
  Error err = buildListenSide(*plan);
  if (!err) err = startListening(acceptor, address);
  if (CheckError(err, false, -1, optMono, "Failed to start tunnel: %s.", plan->label)) {
    if (activeTunnels.fetch_sub(1) - 1 == 0) OutputError(true, 4, optMono, "No tunnels were activated.");
    co_return;
  }
  const bool ipv6 = acceptor.local_endpoint().protocol() == tcp::v6();
  ready.push_back(ListeningTunnel{std::move(plan), UniqueFd(acceptor.release()), address, ipv6});
}

// The first acceptor makes the context's poll, event and timer descriptors, before the worker
// takes any connection: made later, with the table full, Asio would throw there and the
// accepted descriptor would be lost with it.
void serveTunnels(asio::io_context& io, const std::vector<ListeningTunnel>& tunnels, bool sharedWithOthers) {
  const int batch = sharedWithOthers ? 1 : kAcceptBatch;
  for (const ListeningTunnel& tunnel : tunnels) {
    // Each worker's acceptor owns a duplicate, so the supervisor's descriptor stays its own.
    const auto protocol = tunnel.ipv6 ? tcp::v6() : tcp::v4();
    auto acceptor = std::make_unique<net::Acceptor>(io, protocol, ::fcntl(tunnel.fd.get(), F_DUPFD_CLOEXEC, 0));
    asio::co_spawn(io, acceptLoop(std::move(acceptor), tunnel, batch), asio::detached);
  }
}

}  // namespace qm
