// One accepted connection: the client's TLS handshake, the backend dial, then the relay.
#include "tunnel/engine/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <utility>
#include <variant>

#include "tunnel/event/connect.h"
#include "tunnel/event/heaptrim.h"
#include "tunnel/event/race.h"
#include "tunnel/event/timer.h"
#include "tunnel/proxy/read.h"
#include "tunnel/proxy/tlsfacts.h"
#include "tunnel/relay/relay.h"
#include "tunnel/tls/clienthello.h"
#include "tunnel/tls/context.h"
#include "tunnel/upstream/lookup.h"

namespace qm {
namespace {

Error dialError(std::error_code ec, const std::string& address) { return Error::fromCode(ec, "dial tcp " + address); }

// The action of a handshake's deadline: with the socket shut down both ways, the pending wait
// completes and the handshake fails on its next read or write.
void shutDownSocket(void* fd) { ::shutdown(*static_cast<const int*>(fd), SHUT_RDWR); }

// Tries every address in turn; the error of the last one is reported.
event::Task<Dialled> connectAny(const std::vector<SocketAddress>& addresses, const std::string& address,
                                ConnectionRecord* record) {
  event::Loop& loop = co_await event::thisLoop();
  Error last = dialError(std::make_error_code(std::errc::address_not_available), address);
  for (const SocketAddress& to : addresses) {
    if (record) record->dialling(to.get(), to.size);
    event::Descriptor socket(loop);
    const std::error_code ec = co_await connectTo(socket, to, true);
    if (!ec) co_return Dialled{Stream(std::move(socket)), {}, {}};
    last = dialError(ec, address);
    if (ec == std::errc::operation_canceled) break;
  }
  co_return Dialled{std::nullopt, last, {}};
}

// One backend's dial. A failure that is the backend's (no connection, a failed handshake)
// sends the connection on to the next one; one of our own (no usable client context) would
// fail with every backend alike.
struct Attempt {
  Dialled dialled;
  bool backendFailed = true;
};

Attempt oursFailed(Error error) { return Attempt{Dialled{std::nullopt, std::move(error), {}}, false}; }

event::Task<Attempt> startTls(const TunnelPlan& plan, Stream plain, DeadlineWheel& deadlines) {
  if (!plan.clientCtx) co_return oursFailed(plan.clientCtxError);
  SslPtr ssl(SSL_new(plan.clientCtx.get()));
  if (!ssl) co_return oursFailed(opensslError("SSL_new"));
  if (auto err = prepareClientSsl(ssl.get(), plan.tunnel.Connect)) co_return oursFailed(err);
  if (auto err = attachSsl(ssl.get(), false)) co_return oursFailed(err);
  Stream tls(std::move(plain.socket()), std::move(ssl), plan.clientDynamicRecords);
  // A dial time-out bounds the handshake with the rest of the dial; without one, the handshake
  // time-out bounds it alone (the TCP connect keeps the system's limit).
  int fd = tls.fd();
  Deadline deadline(deadlines, shutDownSocket, &fd);
  if (plan.dialTimeoutNanos <= 0) deadline.arm(plan.handshakeTimeoutSeconds);
  Error err = co_await tls.handshake("tls");
  if (deadline.expired()) err = Error::fromCode(std::make_error_code(std::errc::timed_out), "tls");
  if (err) co_return Attempt{Dialled{std::nullopt, err, {}}};
  co_return Attempt{Dialled{std::move(tls), {}, {}}};
}

// The PROXY header goes out on the TCP stream before anything else, the backend's TLS handshake
// included, and in one write, so that a backend never reads half a header as the first segment.
event::Task<Dialled> sendPreface(Stream plain, std::string_view preface, const std::string& address) {
  if (const std::error_code ec = co_await plain.writeAll(std::span<const char>(preface.data(), preface.size())); ec) {
    co_return Dialled{std::nullopt, Error::fromCode(ec, "write PROXY header to " + address), {}};
  }
  co_return Dialled{std::move(plain), {}, {}};
}

event::Task<Attempt> dialOnce(const TunnelPlan& plan, const Backend& backend, DeadlineWheel& deadlines,
                                 ConnectionRecord* record, std::string_view preface) {
  const auto addresses = co_await backendAddresses(backend);
  if (addresses.error) co_return Attempt{Dialled{std::nullopt, addresses.error, {}}};
  Dialled dialled = co_await connectAny(addresses.value, backend.address, record);
  if (dialled.stream && !preface.empty()) {
    dialled = co_await sendPreface(std::move(*dialled.stream), preface, backend.address);
  }
  if (!dialled.stream || !plan.connectTls) co_return Attempt{std::move(dialled)};
  co_return co_await startTls(plan, std::move(*dialled.stream), deadlines);
}

// The backends in the order this connection tries them; without shared states, the one.
std::vector<size_t> dialOrder(const TunnelPlan& plan, const BackendShare& share) {
  if (share.states && share.states->mapped() && share.tunnel < share.states->tunnels()) {
    return share.states->dialOrder(share.tunnel, plan.backends.balance, monotonicNow());
  }
  return {0};
}

// Each backend in turn until one answers; `current` follows the one being dialled, so that a
// dial time-out names it and marks it down. Cancelled (out of time), the series stops.
event::Task<Dialled> dialInTurn(const TunnelPlan& plan, DeadlineWheel& deadlines, ConnectionRecord* record,
                                   const BackendShare& share, std::string_view preface, size_t& current) {
  const std::vector<size_t> order = dialOrder(plan, share);
  Error last;
  for (const size_t backend : order) {
    current = backend;
    Attempt attempt = co_await dialOnce(plan, plan.backends.list[backend], deadlines, record, preface);
    if (!attempt.dialled.error) {
      attempt.dialled.hold = BackendHold(share, backend);
      co_return std::move(attempt.dialled);
    }
    last = std::move(attempt.dialled.error);
    const bool outOfTime = co_await event::cancelled();
    if (!attempt.backendFailed || outOfTime) break;
    if (share.states) share.states->markDown(share.tunnel, backend, monotonicNow());
  }
  co_return Dialled{std::nullopt, last, {}};
}

// The dial time-out, as a task to race the dial against.
event::Task<void> dialTimeout(std::chrono::nanoseconds delay) { co_await event::sleepFor(delay); }

// The warnings that building the connect side gave, once more for this connection.
void reportClientSideWarnings(const TunnelPlan& plan) {
  for (const PairFailure& bad : plan.clientBadPairs) {
    plan.reporter.warnIf(bad.error, "Failed to load client certificate and private key: %s - %d.",
               plan.label, bad.index);
  }
  for (const std::string& file : plan.clientBadCaFiles) {
    plan.reporter.warn("Falied to load CA certificate file: %s.", file);
  }
}

}  // namespace

BackendHold::BackendHold(const BackendShare& share, size_t backend)
    : states_(share.states && share.states->mapped() ? share.states : nullptr),
      tunnel_(share.tunnel),
      backend_(static_cast<uint32_t>(backend)),
      worker_(share.worker) {
  if (states_) states_->connectionOpened(tunnel_, backend_, worker_);
}

BackendHold::BackendHold(BackendHold&& other) noexcept { *this = std::move(other); }

BackendHold& BackendHold::operator=(BackendHold&& other) noexcept {
  if (this != &other) {
    release();
    states_ = std::exchange(other.states_, nullptr);
    tunnel_ = other.tunnel_;
    backend_ = other.backend_;
    worker_ = other.worker_;
  }
  return *this;
}

void BackendHold::release() {
  if (states_) states_->connectionClosed(tunnel_, backend_, worker_);
  states_ = nullptr;
}

event::Task<Dialled> dialBackend(const TunnelPlan& plan, DeadlineWheel& deadlines, ConnectionRecord* record,
                                    BackendShare share, std::string_view preface) {
  size_t current = 0;
  if (plan.dialTimeoutNanos <= 0) co_return co_await dialInTurn(plan, deadlines, record, share, preface, current);
  auto outcome = co_await event::race(dialInTurn(plan, deadlines, record, share, preface, current),
                                     dialTimeout(std::chrono::nanoseconds(plan.dialTimeoutNanos)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (share.states) share.states->markDown(share.tunnel, current, monotonicNow());
  co_return Dialled{std::nullopt, dialError(std::make_error_code(std::errc::timed_out),
                                            plan.backends.list[current].address), {}};
}

namespace {

struct Connection {
  Stream client;
  Stream backend;
  BackendHold hold;  // the backend's count of open connections, while the connection lasts
};

// What a refused ClientHello, and a client gone before its ClientHello was whole, leave in the
// record: the words OpenSSL would have used had it read them.
constexpr const char* kHelloRefused = "client hello too long or empty";
constexpr const char* kEndedEarly = "unexpected eof while reading";

// Whether the client's end has gone: it sent part of a header and will send no more.
bool peerEnded(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Looks at the client's first bytes, without taking them, until its ClientHello can be
// judged: one that announces more than kMaxClientHello is refused before OpenSSL buffers any
// of it; bytes that are no ClientHello are left to OpenSSL. A look that saw fewer bytes than it
// had room for saw every byte queued, and the next byte raises an event: it is the dry read the
// wait needs. An error: close the connection (refused, ended or failed; out of time when the
// deadline has expired).
event::Task<Error> clientHelloRefusal(event::Descriptor& socket, const Deadline& deadline) {
  std::array<char, kClientHelloPeek> head{};
  for (;;) {
    const event::ReadResult got = socket.recv(head, MSG_PEEK);
    if (got.end) co_return Error::fromText(kEndedEarly);  // gone before its first byte
    if (got.error) co_return Error::fromCode(got.error, "read");
    if (got.size > 0) {
      const auto seen = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), got.size);
      const HelloVerdict verdict = inspectClientHello(seen);
      if (verdict == HelloVerdict::pass) co_return Error{};
      if (verdict == HelloVerdict::refuse) co_return Error::fromText(kHelloRefused);
      if (peerEnded(socket.fd())) co_return Error::fromText(kEndedEarly);
    }
    if (deadline.expired()) co_return Error::fromText("timed out");
    if (!got.dry) continue;
    if (const std::error_code ec = co_await socket.waitReadable(*got.dry); ec) co_return Error::fromCode(ec, "read");
    if (deadline.expired()) co_return Error::fromText("timed out");
  }
}

// How a client's handshake that did not complete ended, for its record.
void concludeHandshake(ConnectionRecord* record, const Deadline& deadline, const SSL* ssl, const Error& err) {
  if (!record) return;
  const bool denied = ssl && refusedByIdentityRules(ssl);
  record->noteTls(ssl, denied ? refusedCertificate(ssl) : nullptr);
  if (deadline.expired()) {
    record->conclude(ConnectionEnd::HandshakeTimeout);
  } else if (denied) {
    record->conclude(ConnectionEnd::Denied, err.text());
  } else {
    record->conclude(ConnectionEnd::HandshakeFailed, err.text());
  }
}

// The client's side of a TLS listen side, once its handshake has completed within the
// deadline, which the caller armed; nothing when it failed, ran out of time or was refused. The
// client proves itself before the backend hears of it; a failure only closes this connection.
event::Task<std::optional<Stream>> acceptTls(event::Descriptor socket, const TunnelPlan& plan, const Deadline& deadline,
                                            ConnectionRecord* record) {
  if (Error refused = co_await clientHelloRefusal(socket, deadline)) {
    concludeHandshake(record, deadline, nullptr, refused);
    co_return std::nullopt;
  }
  SslPtr ssl(SSL_new(plan.serverCtx.get()));
  if (!ssl) {
    concludeHandshake(record, deadline, nullptr, opensslError("SSL_new"));
    co_return std::nullopt;
  }
  if (Error err = attachSsl(ssl.get(), true)) {
    clearOpensslErrors();
    concludeHandshake(record, deadline, nullptr, err);
    co_return std::nullopt;
  }
  Stream client(std::move(socket), std::move(ssl), plan.serverDynamicRecords);
  if (Error err = co_await client.handshake(""); err || deadline.expired()) {
    concludeHandshake(record, deadline, client.ssl(), err);
    co_return std::nullopt;
  }
  if (record) {
    record->handshaken();
    record->noteTls(client.ssl());
  }
  co_return std::move(client);
}

// How a PROXY header that did not come whole and valid ended, for its record: a late one is a
// fault of the header too, and says so.
void concludeProxyHeader(ConnectionRecord* record, const Deadline& deadline, const Error& err) {
  if (!record) return;
  record->conclude(ConnectionEnd::ProxyHeader, deadline.expired() ? "timed out" : err.text());
}

// The accepted socket's own ends: the client's address and the one it connected to.
Result<ProxyAddresses> socketEnds(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return {{}, Error::fromCode({errno, std::system_category()}, "getpeername")};
  }
  sockaddr_storage local{};
  size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return {{}, Error::fromCode({errno, std::system_category()}, "getsockname")};
  }
  return {ProxyAddresses{ipEndpointOf(peer), ipEndpointOf(local)}, {}};
}

// The header for the backend, with the TLS facts of the client's handshake in version 2.
std::string prefaceFor(int version, const ProxyAddresses& ends, const SSL* clientSsl) {
  const ProxyAddresses pair = proxyPair(ends.source, ends.destination);
  if (version == 1) return encodeProxyV1(pair);
  std::optional<ProxyTls> tls;
  if (clientSsl) tls = proxyTlsOf(clientSsl);
  return encodeProxyV2(pair, tls);
}

// The client's side before the dial: the PROXY header when the listen side expects one, then
// the TLS handshake when it speaks TLS, both under one deadline so that a slow client cannot
// take two time-outs. When the connect side sends a header, `preface` gets it: the addresses a
// received header carried, else the socket's own. Nothing when the connection is to close.
event::Task<std::optional<Stream>> acceptClient(event::Descriptor socket, const TunnelPlan& plan,
                                               DeadlineWheel& deadlines, ConnectionRecord* record,
                                               std::string& preface) {
  int fd = socket.fd();
  Deadline deadline(deadlines, shutDownSocket, &fd);
  if (plan.serverCtx || plan.acceptProxy) deadline.arm(plan.handshakeTimeoutSeconds);
  std::optional<ProxyAddresses> carried;
  if (plan.acceptProxy) {
    const ProxyRead header = co_await readProxyHeader(socket, *plan.acceptProxy);
    if (header.error || deadline.expired()) {
      concludeProxyHeader(record, deadline, header.error);
      co_return std::nullopt;
    }
    carried = header.value.addresses;
    if (carried && record) {
      const SocketAddress client = socketAddressOf(carried->source);
      record->carriedClient(client.get(), client.size);
    }
  }
  if (plan.sendProxy && !carried) {
    Result<ProxyAddresses> own = socketEnds(fd);
    if (own.error) {
      if (record) record->conclude(ConnectionEnd::ClientError, own.error.text());
      co_return std::nullopt;
    }
    carried = own.value;
  }
  std::optional<Stream> client;
  if (plan.serverCtx) {
    client = co_await acceptTls(std::move(socket), plan, deadline, record);
    if (!client) co_return std::nullopt;
  } else {
    client.emplace(std::move(socket));
  }
  if (plan.sendProxy) preface = prefaceFor(plan.sendProxy, *carried, client->ssl());
  co_return client;
}

// The client's TLS handshake when the listen side speaks TLS, then the backend dial. Kept apart
// from the relay so that its locals do not stay in the frame of a connection's whole life.
event::Task<bool> openConnection(UniqueFd accepted, const TunnelPlan& plan, DeadlineWheel& deadlines,
                                 ConnectionRecord* record, const BackendShare& backends,
                                 std::optional<Connection>& conn) {
  event::Descriptor socket(co_await event::thisLoop());
  if (const std::error_code ec = socket.assign(std::move(accepted)); ec) {
    if (record) record->conclude(ConnectionEnd::ClientError, Error::fromCode(ec, "assign").text());
    co_return false;  // closed by the failed assign
  }
  std::optional<Stream> client;
  std::string preface;  // the PROXY header for the backend, when its side sends one
  if (plan.serverCtx || plan.acceptProxy || plan.sendProxy) {
    client = co_await acceptClient(std::move(socket), plan, deadlines, record, preface);
    if (!client) co_return false;
  } else {
    client.emplace(std::move(socket));
  }

  if (plan.connectTls) reportClientSideWarnings(plan);
  Dialled backend = co_await dialBackend(plan, deadlines, record, backends, preface);
  if (record) {
    record->dialled(static_cast<bool>(backend.error));
    if (backend.error) record->conclude(ConnectionEnd::DialFailed, backend.error.text());
  }
  if (plan.reporter.warnIf(backend.error, "Failed to dial to backend server: %s.", plan.label)) {
    co_return false;
  }
  conn.emplace(Connection{std::move(*client), std::move(*backend.stream), std::move(backend.hold)});
  co_return true;
}

// How the relay ended, in the record's terms.
void concludeRelay(ConnectionRecord* record, RelayEnd end) {
  if (!record) return;
  switch (end) {
    case RelayEnd::closed:
      record->conclude(ConnectionEnd::Closed);
      break;
    case RelayEnd::clientError:
      record->conclude(ConnectionEnd::ClientError, std::move(record->traffic.fault));
      break;
    case RelayEnd::backendError:
      record->conclude(ConnectionEnd::BackendError, std::move(record->traffic.fault));
      break;
    case RelayEnd::idleTimeout:
      record->conclude(ConnectionEnd::IdleTimeout);
      break;
  }
}

}  // namespace

event::Task<void> handleConn(UniqueFd accepted, const TunnelPlan& plan, DeadlineWheel& deadlines,
                             ConnectionRecord* record, BackendShare backends) {
  noteHeapActivity();
  {
    std::optional<Connection> conn;
    if (co_await openConnection(std::move(accepted), plan, deadlines, record, backends, conn)) {
      concludeRelay(record, co_await pipeAndClose(conn->client, conn->backend, plan.relay, deadlines,
                                                  record ? &record->traffic : nullptr));
    }
  }
  noteHeapActivity();
}

}  // namespace qm
