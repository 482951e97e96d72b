// The metrics endpoint: request parsing, answers, and the non-blocking connections.
#include "tunnel/observe/metricsserver.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "tunnel/event/address.h"
#include "tunnel/event/bind.h"

namespace qm {
namespace {

// The version parameter names the text format of the body, so it has to change together with the
// format that renderMetrics writes.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// Accepts per wake: a flood of connections must not keep the daemon from its signals.
constexpr int kAcceptsPerWake = 64;
// Out of descriptors: the listener stays readable, so it is left alone for a moment.
constexpr std::chrono::milliseconds kAcceptPause{100};

// The reason also serves as the body of a plain answer, so a new status needs readable text here.
struct Status {
  int code;
  std::string_view reason;
};
constexpr Status kOk{200, "OK"}, kBadRequest{400, "Bad Request"}, kNotFound{404, "Not Found"},
    kNotAllowed{405, "Method Not Allowed"};

// Content-Length is the size of the body even when the body is left out, so that HEAD gets the
// same headers as GET. Each of extraHeaders must bring its own "\r\n", since they are put in as
// they stand before the last header line.
std::string response(Status status, std::string_view type, const std::string& body, bool withBody,
                     std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status.code) + " " + std::string(status.reason) + "\r\n";
  out.append("Content-Type: ").append(type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append(extraHeaders);
  out.append("Connection: close\r\n\r\n");
  if (withBody) out.append(body);
  return out;
}

std::string plainAnswer(Status status, bool withBody, std::string_view extraHeaders = {}) {
  return response(status, kTextType, std::string(status.reason) + "\n", withBody, extraHeaders);
}

// Where the head ends (after its blank line), or npos. Bare LF line ends are taken as well.
size_t headEnd(std::string_view received) {
  // The earlier of the two ends wins. For "GET / HTTP/1.0\n\n" lf is 14 and crlf is npos, so the
  // head ends at 16. In "\r\n\r\n\n" at offset 10, crlf is 10 and lf is 13: 12 < 13 holds and the
  // head ends at 14.
  const size_t crlf = received.find("\r\n\r\n");
  const size_t lf = received.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf + 2 < lf)) return crlf + 4;
  return lf + 2;
}

// The lines are views into the head, so the received bytes must outlive them. Blank lines at the
// end are dropped, as countHosts would take one for a malformed header; blank lines at the start
// stay for answerHead to pass over.
std::vector<std::string_view> headLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// RFC 9110's token characters.
bool isToken(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char above 0x7f can have.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Both views point into the received head. The fields count only when parseRequestLine returned
// true; it may have filled some of them before it failed.
struct RequestLine {
  std::string_view method;
  std::string_view path;
  bool http11 = false;
};

// "METHOD target HTTP/1.x"; the target in origin form ("/metrics?x") or absolute form
// ("http://host/metrics"). False when it is none of these.
bool parseRequestLine(std::string_view line, RequestLine& request) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are allowed: a doubled space or one inside the target is malformed.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return false;
  request.method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(request.method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  request.http11 = version == "HTTP/1.1";
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      const size_t path = target.find('/', scheme.size());
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
  }
  if (target.empty() || target.front() != '/') return false;
  // Spaces are gone by now; this catches tabs, a stray carriage return and other control bytes.
  // Bytes from 0x80 up pass.
  const auto control = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  if (std::any_of(target.begin(), target.end(), control)) return false;
  request.path = target.substr(0, target.find_first_of("?#"));
  return true;
}

// Header lines "name: value"; a folded line or a name that is no token is malformed. Returns the
// number of Host fields, or -1.
int countHosts(std::span<const std::string_view> headers) {
  int hosts = 0;
  for (std::string_view line : headers) {
    const size_t colon = line.find(':');
    // A folded line starts with a space or tab, which is no token character, so it fails here, as
    // does "Host : x" with its space before the colon.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return -1;
    if (equalsIgnoringCase(line.substr(0, colon), "host")) ++hosts;
  }
  return hosts;
}

// The order of the checks decides the answer: a malformed request gets 400 whatever its path, POST
// to another path gets 404, and only POST to /metrics gets 405.
std::string answerHead(std::string_view head, const MetricsText& metrics) {
  std::vector<std::string_view> lines = headLines(head);
  // A client may send an empty line or two before its request line.
  const auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
  RequestLine request;
  if (first == lines.end() || !parseRequestLine(*first, request)) return plainAnswer(kBadRequest, true);
  const int hosts = countHosts(std::span(first + 1, lines.end()));
  // HTTP/1.1 requires exactly one Host field.
  if (hosts < 0 || hosts > 1 || (request.http11 && hosts != 1)) return plainAnswer(kBadRequest, true);
  const bool withBody = request.method != "HEAD";
  if (request.path != "/metrics") return plainAnswer(kNotFound, withBody);
  if (request.method != "GET" && request.method != "HEAD") {
    return plainAnswer(kNotAllowed, true, "Allow: GET, HEAD\r\n");
  }
  // The metrics are made for HEAD too, as Content-Length needs their size. An empty function gives
  // 200 with an empty body.
  return response(kOk, kMetricsType, metrics ? metrics() : std::string(), withBody);
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// With a limit of 8192, a head that ends at byte 8192 is still answered, while 8192 bytes without
// an end get 400. Bytes after the head are ignored.
std::optional<std::string> answerRequest(std::string_view received, size_t limit, const MetricsText& metrics) {
  const size_t end = headEnd(received);
  if (end == std::string_view::npos || end > limit) {
    if (received.size() < limit) return std::nullopt;
    return plainAnswer(kBadRequest, true);
  }
  return answerHead(received.substr(0, end), metrics);
}

std::string metricsAddress(const std::string& address, int32_t port) {
  return joinHostPort(address.empty() ? "127.0.0.1" : address, port);
}

// The listener must not block: acceptNew goes on accepting until the queue is empty, and a
// blocking accept would then hold up the daemon's loop.
Result<UniqueFd> bindMetricsEndpoint(const std::string& address) {
  auto bound = bindListener(address);
  if (bound.error) return {{}, bound.error};
  const int fd = bound.value.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return {{}, Error::fromErrno(errno, "listen tcp " + address + ": fcntl")};
  }
  return {std::move(bound.value), {}};
}

void MetricsServer::listen(UniqueFd listener) {
  listener_ = std::move(listener);
  // The pause belonged to the old listener; the new one is polled from the next watch on.
  acceptPausedUntil_.reset();
}

// The order matters: serve finds the clients again by walking its list in step with this one. A
// paused listener is left out, since its waiting connections would make poll return at once, over
// and over.
void MetricsServer::watch(std::vector<pollfd>& fds, Clock::time_point now) const {
  if (listener_.valid() && (!acceptPausedUntil_ || *acceptPausedUntil_ <= now)) {
    fds.push_back({listener_.get(), POLLIN, 0});
  }
  for (const Client& client : clients_) {
    // A lingering client is watched for input as well, so that its end of the stream is noticed.
    const short events = client.phase == Client::Phase::Writing ? POLLOUT : POLLIN;
    fds.push_back({client.fd.get(), events, 0});
  }
}

std::optional<MetricsServer::Clock::time_point> MetricsServer::nextDeadline() const {
  // A pause without a listener would wake the loop for nothing, so it counts only while there is
  // one.
  std::optional<Clock::time_point> next = listener_.valid() ? acceptPausedUntil_ : std::nullopt;
  for (const Client& client : clients_) {
    if (!next || client.deadline < *next) next = client.deadline;
  }
  return next;
}

// The span must hold just what watch appended, in that order: a foreign descriptor would send the
// walk past the last client and leave the rest unserved. Clients are only marked Done during the
// walk and erased after it, so indexes and references stay good. Accepting comes last, when erased
// clients have freed their places and descriptors.
void MetricsServer::serve(std::span<const pollfd> polled, Clock::time_point now, const MetricsText& metrics) {
  bool acceptable = false;
  size_t at = 0;
  for (const pollfd& p : polled) {
    if (listener_.valid() && p.fd == listener_.get()) {
      acceptable = (p.revents & POLLIN) != 0;
      continue;
    }
    // The clients were watched in order; one closed since is passed over.
    while (at < clients_.size() && clients_[at].fd.get() != p.fd) ++at;
    if (at == clients_.size()) break;
    if (p.revents != 0) step(clients_[at], p.revents, now, metrics);
    ++at;
  }
  for (Client& client : clients_) {
    // Checked after the steps, so a client that moved to its next phase in this wake is measured
    // by its new deadline.
    if (client.phase != Client::Phase::Done && client.deadline <= now) client.phase = Client::Phase::Done;
  }
  std::erase_if(clients_, [](const Client& client) { return client.phase == Client::Phase::Done; });
  if (acceptPausedUntil_ && *acceptPausedUntil_ <= now) acceptPausedUntil_.reset();
  if (acceptable) acceptNew(now);
}

// Runs until the queue is empty, the share is used up or an error stops it. Adding to clients_ may
// move its elements, so no reference to a Client may be held across this call.
void MetricsServer::acceptNew(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so it is asked
    // for here.
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntil_ = now + kAcceptPause;
      }
      // An interrupted call or a connection that was dropped while it waited says nothing about
      // the next one, so the loop goes on.
      if (errno != EINTR && errno != ECONNABORTED) return;
      continue;
    }
    // Beyond the bound the newest goes: those already in have a deadline each.
    if (clients_.size() >= limits_.clients) continue;
    clients_.push_back(Client{std::move(fd), Client::Phase::Reading, {}, 0, now + limits_.headTime});
  }
}

// The events matter only while writing; in the reading and lingering phases recv itself reports a
// hangup or an error.
void MetricsServer::step(Client& client, short events, Clock::time_point now, const MetricsText& metrics) {
  switch (client.phase) {
    case Client::Phase::Reading:
      readRequest(client, now, metrics);
      break;
    case Client::Phase::Writing:
      if ((events & (POLLERR | POLLHUP)) != 0) {
        client.phase = Client::Phase::Done;
      } else {
        writeAnswer(client, now);
      }
      break;
    case Client::Phase::Lingering:
      discardInput(client);
      break;
    case Client::Phase::Done:
      break;
  }
}

// Reading doesn't move the deadline set at the accept, so a client that sends a byte at a time
// still has to finish its head within headTime.
void MetricsServer::readRequest(Client& client, Clock::time_point now, const MetricsText& metrics) {
  bool ended = false;  // a client may end its sending side once its request is out
  while (!ended && client.data.size() < limits_.headBytes) {
    char buffer[4096];
    // Keeps the data within headBytes. The loop condition makes the room at least 1; a recv of 0
    // bytes would return 0 and look like the end of the stream.
    const size_t room = std::min(sizeof buffer, limits_.headBytes - client.data.size());
    const ssize_t n = ::recv(client.fd.get(), buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) break;
    if (n < 0) {
      client.phase = Client::Phase::Done;
      return;
    }
    ended = n == 0;
    client.data.append(buffer, static_cast<size_t>(n));
  }
  std::optional<std::string> answer = answerRequest(client.data, limits_.headBytes, metrics);
  if (!answer) {
    if (ended) client.phase = Client::Phase::Done;  // it ended before its request was whole
    return;
  }
  // The answer replaces the request in the same string, which is possible only now that no view
  // into the request is in use.
  client.data = std::move(*answer);
  client.written = 0;
  client.phase = Client::Phase::Writing;
  client.deadline = now + limits_.writeTime;
  // Tried at once, as the socket can usually take the answer without another round of poll.
  writeAnswer(client, now);
}

// May be called again after each POLLOUT: written remembers how far the answer got. The deadline
// covers the whole answer and isn't renewed by partial sends.
void MetricsServer::writeAnswer(Client& client, Clock::time_point now) {
  while (client.written < client.data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE to the
    // daemon.
    const ssize_t n = ::send(client.fd.get(), client.data.data() + client.written, client.data.size() - client.written,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) return;
    if (n <= 0) {
      client.phase = Client::Phase::Done;
      return;
    }
    client.written += static_cast<size_t>(n);
  }
  // Closing with unread input would reset the connection and could take the answer with it:
  // the client gets the end of the stream and a moment to finish sending.
  ::shutdown(client.fd.get(), SHUT_WR);
  client.data.clear();
  client.data.shrink_to_fit();
  client.phase = Client::Phase::Lingering;
  client.deadline = now + limits_.lingerTime;
  discardInput(client);
}

// Takes at most 16 × 4096 = 65536 bytes per call; what is left keeps the socket readable for the
// next poll. Input doesn't extend lingerTime, so even a client that never stops is closed by
// serve.
void MetricsServer::discardInput(Client& client) {
  // A bounded share per wake: a client that sends without pause must not keep the loop here.
  for (int reads = 0; reads < 16; ++reads) {
    char buffer[4096];
    const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) return;
    if (n <= 0) {  // its end of the stream, or an error
      client.phase = Client::Phase::Done;
      return;
    }
  }
}

// Only closes, with no shutdown: after a fork the sockets are shared, and a shutdown would end the
// daemon's connections too, while a close gives up just this process's copies.
void MetricsServer::abandon() {
  listener_.reset();
  clients_.clear();
}

}  // namespace qm
