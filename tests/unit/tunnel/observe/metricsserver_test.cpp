// The metrics endpoint: the answer to each kind of request, and the server's bounds over real
// loopback connections (idle and slow clients, too many at once, a client that sends on).
#include "tunnel/observe/metricsserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The body is 10 bytes long, which is where the "Content-Length: 10" in kOk and the 10 taken off
// in the stalled-reader test come from.
const MetricsText kMetrics = [] { return std::string("m_total 1\n"); };

// ---- Answers ----

struct Case {
  const char* name;
  std::string request;
  std::optional<std::string> answer;  // none: more is awaited
};

// Builds the whole expected response, so the tests compare header order and spelling too. The
// length is that of the body even when withBody is false, since a HEAD answer states the length
// GET would have had. A non-empty extra must bring its own line end.
std::string answer(const std::string& status, const std::string& type, const std::string& body, bool withBody = true,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "Connection: close\r\n\r\n" + (withBody ? body : "");
}

// Defined ahead of the constants below because they read it while being initialised, and that
// happens in order of definition within a file.
const std::string kText = "text/plain; charset=utf-8";
const std::string kOk = answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", "m_total 1\n");
const std::string kOkHead = answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", "m_total 1\n", false);
const std::string kNotFound = answer("404 Not Found", kText, "Not Found\n");
const std::string kNotAllowed =
    answer("405 Method Not Allowed", kText, "Method Not Allowed\n", true, "Allow: GET, HEAD\r\n");
const std::string kBad = answer("400 Bad Request", kText, "Bad Request\n");

// One table for the parser alone, without sockets. The binary case passes its length, 15, because
// a string built from the bare literal would stop at the first zero byte.
TEST(EndpointAnswer, EachKindOfRequest) {
  const std::string host = "Host: localhost:9100\r\n";
  const std::vector<Case> cases{
      {"GET /metrics", "GET /metrics HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n", kOk},
      {"query ignored", "GET /metrics?x=1 HTTP/1.1\r\n" + host + "\r\n", kOk},
      {"absolute form", "GET http://localhost:9100/metrics HTTP/1.1\r\n" + host + "\r\n", kOk},
      {"HTTP/1.0 needs no Host", "GET /metrics HTTP/1.0\r\n\r\n", kOk},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", kOk},
      {"empty line first", "\r\nGET /metrics HTTP/1.1\r\n" + host + "\r\n", kOk},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n" + host + "\r\n", kOkHead},
      {"body after the head ignored", "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", kOk},
      {"other path", "GET /x HTTP/1.1\r\n" + host + "\r\n", kNotFound},
      {"path prefix", "GET /metricsx HTTP/1.1\r\n" + host + "\r\n", kNotFound},
      {"root", "GET / HTTP/1.1\r\n" + host + "\r\n", kNotFound},
      {"HEAD of another path", "HEAD /x HTTP/1.1\r\n" + host + "\r\n",
       answer("404 Not Found", kText, "Not Found\n", false)},
      {"POST", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi", kNotAllowed},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\n" + host + "\r\n", kNotAllowed},
      {"lower-case method", "get /metrics HTTP/1.1\r\n" + host + "\r\n", kNotAllowed},
      {"no Host in HTTP/1.1", "GET /metrics HTTP/1.1\r\n\r\n", kBad},
      {"two Host fields", "GET /metrics HTTP/1.1\r\n" + host + host + "\r\n", kBad},
      {"header without colon", "GET /metrics HTTP/1.1\r\n" + host + "garbage\r\n\r\n", kBad},
      {"folded header", "GET /metrics HTTP/1.1\r\n" + host + " folded\r\n\r\n", kBad},
      {"space before the colon", "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", kBad},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kBad},
      {"no version", "GET /metrics\r\n\r\n", kBad},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n" + host + "\r\n", kBad},
      {"target not a path", "GET metrics HTTP/1.1\r\n" + host + "\r\n", kBad},
      {"control byte in the target", "GET /met\x01rics HTTP/1.1\r\n" + host + "\r\n", kBad},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), kBad},
      {"only a blank line", "\r\n\r\n", kBad},
      {"head not ended", "GET /metrics HTTP/1.1\r\n" + host, std::nullopt},
      {"nothing yet", "", std::nullopt},
      {"head at the bound", "GET /metrics HTTP/1.1\r\nX: " + std::string(100, 'a'), kBad},
      {"head ending past the bound", "GET /metrics HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name picks the limit: one containing "bound" gets 64 bytes, the others 8192, so
    // renaming a case can change what it tests. Both bound requests have 126 bytes before any
    // blank line (23 for the request line, 3 for "X: ", 100 for the value). The first is therefore
    // refused instead of awaited, and the second is refused although its head does end.
    const size_t limit = std::string(c.name).find("bound") != std::string::npos ? 64 : 8192;
    // Both sides are optionals: an awaited case passes only if no answer at all comes back, not if
    // an empty one does.
    EXPECT_EQ(answerRequest(c.request, limit, kMetrics), c.answer);
  }
}

TEST(EndpointAnswer, TheMetricsAreMadeOnlyForThemAndAddresses) {
  int made = 0;
  // Counts its calls through the reference and returns an empty text.
  const MetricsText counting = [&made] { return ++made, std::string(); };
  // HTTP/1.0 needs no Host, so the first two requests fail for their path and method alone; the
  // third is malformed.
  for (const char* request : {"GET /x HTTP/1.0\r\n\r\n", "POST /metrics HTTP/1.0\r\n\r\n", "bad\r\n\r\n"}) {
    answerRequest(request, 8192, counting);
  }
  EXPECT_EQ(made, 0);
  answerRequest("GET /metrics HTTP/1.0\r\n\r\n", 8192, counting);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(metricsAddress("", 9100), "127.0.0.1:9100");
  EXPECT_EQ(metricsAddress("0.0.0.0", 9100), "0.0.0.0:9100");
  // An IPv6 host is put in brackets, so that its own colons cannot be taken for the one before the
  // port.
  EXPECT_EQ(metricsAddress("::1", 9100), "[::1]:9100");
}

// ---- The server over loopback ----

// A server on its own thread, polled as the daemon polls it.
class ServerLoop {
 public:
  // Port 0 lets the kernel choose a free port, which is read back while the descriptor is still
  // held here, before it moves into the server. The thread starts last: from then on server_ is
  // used by that thread alone, and port_ no longer changes, so it needs no lock.
  ServerLoop(EndpointLimits limits, MetricsText metrics) : server_(limits), metrics_(std::move(metrics)) {
    auto bound = bindMetricsEndpoint("127.0.0.1:0");
    EXPECT_FALSE(bound.error) << bound.error.text();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(bound.value.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    server_.listen(std::move(bound.value));
    thread_ = std::thread([this] { run(); });
  }
  // run looks at stop_ at least about every 20 ms, so the join is short. It must happen here:
  // destroying a joinable thread ends the program, and metrics_ may refer to a test's local
  // string.
  ~ServerLoop() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }
  // The count published after the latest pass; server_ itself must not be asked from the test's
  // thread.
  size_t clients() const { return clients_; }

 private:
  void run() {
    while (!stop_) {
      // Built anew in each pass, and the same list goes to serve with the results poll wrote into
      // it.
      std::vector<pollfd> fds;
      const auto now = MetricsServer::Clock::now();
      server_.watch(fds, now);
      auto wait = 20ms;
      if (const auto due = server_.nextDeadline()) {
        // A deadline already past becomes zero (now - now), as a negative timeout would make poll
        // wait for ever. Rounding up turns 0.4 ms into 1 ms; cut to 0, it would make the loop spin
        // until the deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(*due - now, now - now)));
      }
      ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      // Takes the time afresh, since poll may have slept since `now` and deadlines may have passed
      // meanwhile.
      server_.serve(fds, MetricsServer::Clock::now(), metrics_);
      clients_ = server_.clients();
    }
  }

  MetricsServer server_;
  MetricsText metrics_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> clients_{0};
  std::thread thread_;
};

// receiveBuffer: a small window, set before the connection is made, keeps data in the sender's buffer.
UniqueFd dial(uint16_t port, int receiveBuffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds once the kernel has completed the handshake, possibly before the server has accepted;
  // a test that depends on a taken place must wait for clients().
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void sendAll(const UniqueFd& fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program.
    const ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    // A failed send is not reported: some tests expect the server to close early, and they judge
    // by what they receive.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives until the end of the stream (or a reset), waiting at most `limit` in all.
struct Received {
  std::string data;
  bool ended = false;  // the stream ended (or was reset) within the limit
};

Received receive(const UniqueFd& fd, std::chrono::milliseconds limit = 10s) {
  Received got;
  // One deadline for the whole call, so data trickling in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check, which decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // 0 is the end of the stream, -1 an error such as a reset; what came before is kept in both
    // cases.
    if (n <= 0) {
      got.ended = true;
      return got;
    }
    got.data.append(buffer, static_cast<size_t>(n));
  }
}

const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n";

// Short enough for a limit to run out well within the 10 s that receive waits.
EndpointLimits shortLimits() {
  EndpointLimits limits;
  limits.headTime = 300ms;
  limits.writeTime = 300ms;
  limits.lingerTime = 300ms;
  return limits;
}

TEST(EndpointServer, AClientThatSendsNothingHoldsUpNoOther) {
  ServerLoop loop(EndpointLimits{}, kMetrics);
  const UniqueFd idle = dial(loop.port());
  sendAll(idle, "GET /metr");  // and no more
  const UniqueFd asking = dial(loop.port());
  sendAll(asking, kGet);
  const Received got = receive(asking);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.data, kOk);
}

// The end of the client's stream may reach the server along with the request and must not be taken
// for a client that has gone.
TEST(EndpointServer, AClientThatEndsItsSendingSideGetsItsAnswer) {
  ServerLoop loop(EndpointLimits{}, kMetrics);
  const UniqueFd client = dial(loop.port());
  sendAll(client, kGet);
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(receive(client).data, kOk);
}

TEST(EndpointServer, AnIncompleteRequestIsClosedAtItsTimeLimit) {
  ServerLoop loop(shortLimits(), kMetrics);
  const UniqueFd client = dial(loop.port());
  sendAll(client, "GET /metrics HTTP/1.1\r\n");
  const Received got = receive(client);
  // Shows that the server closed the connection; had receive merely given up, ended would be
  // false.
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.data, "");
}

TEST(EndpointServer, ClientsBeyondTheBoundAreClosedAtOnceUntilPlacesFree) {
  EndpointLimits limits = shortLimits();
  limits.clients = 2;
  // Longer than in shortLimits, so that the two silent clients do not time out and free a place
  // before the third has been tried.
  limits.headTime = 2s;
  ServerLoop loop(limits, kMetrics);
  const UniqueFd first = dial(loop.port()), second = dial(loop.port());
  const auto both = std::chrono::steady_clock::now() + 10s;
  while (loop.clients() < 2 && std::chrono::steady_clock::now() < both) std::this_thread::sleep_for(5ms);
  // Unless both places are taken, the refusal below would prove nothing.
  ASSERT_EQ(loop.clients(), 2u);
  const UniqueFd third = dial(loop.port());
  sendAll(third, kGet);
  const Received refused = receive(third);
  EXPECT_TRUE(refused.ended);
  EXPECT_EQ(refused.data, "");
  // The first two are answered all the same, and so is a client once they are gone.
  sendAll(first, kGet);
  sendAll(second, kGet);
  EXPECT_EQ(receive(first).data, kOk);
  EXPECT_EQ(receive(second).data, kOk);
  // Having read a whole answer does not show that the server has given up the place, so this waits
  // for the count to reach 0.
  const auto freed = std::chrono::steady_clock::now() + 10s;
  while (loop.clients() > 0 && std::chrono::steady_clock::now() < freed) std::this_thread::sleep_for(5ms);
  const UniqueFd later = dial(loop.port());
  sendAll(later, kGet);
  EXPECT_EQ(receive(later).data, kOk);
}

TEST(EndpointServer, AnAnswerLargerThanTheSocketBuffersReachesASlowReader) {
  // Declared before the loop, hence destroyed after the loop's thread, which reads it by
  // reference, has been joined.
  const std::string body(8 << 20, 'x');
  ServerLoop loop(EndpointLimits{}, [&body] { return body; });
  const UniqueFd client = dial(loop.port());
  sendAll(client, kGet);
  std::this_thread::sleep_for(200ms);  // the server meets a full send buffer meanwhile
  const Received got = receive(client);
  EXPECT_TRUE(got.ended);
  // Stops the test on a short answer, where the subtraction below would wrap round and substr
  // would throw.
  ASSERT_GT(got.data.size(), body.size());
  EXPECT_EQ(got.data.substr(got.data.size() - body.size()), body);
}

TEST(EndpointServer, AReaderThatTakesNothingHoldsUpNoOtherAndIsDroppedAtTheWriteLimit) {
  const std::string body(16 << 20, 'x');
  EndpointLimits limits = shortLimits();
  // The reading client is under the same limit, and 300 ms could be too little for it to take 16
  // MiB.
  limits.writeTime = 2s;
  ServerLoop loop(limits, [&body] { return body; });
  // Stays open and unread to the end of the test, so that it is the server that has to drop it.
  const UniqueFd stalled = dial(loop.port());
  sendAll(stalled, kGet);
  const UniqueFd reading = dial(loop.port());
  sendAll(reading, kGet);
  const Received got = receive(reading);
  EXPECT_TRUE(got.ended);
  // The length grows from "10" to "16777216", from two digits to eight, hence the 6.
  EXPECT_EQ(got.data.size(), kOk.size() - 10 + body.size() + 6);  // 10 body bytes, 2 more digits in the length
  // Once past its bound the stalled one goes; what the kernel still delivers to it is its own affair.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.clients() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.clients(), 0u);
}

TEST(EndpointServer, AnswersInFullWhatTheClientSendsOnAfterItsHead) {
  const std::string metrics(8 << 20, 'm');
  ServerLoop loop(EndpointLimits{}, [&metrics] { return metrics; });
  const UniqueFd client = dial(loop.port(), 64 << 10);
  // The server answers after the head; the rest it has not read must not reset the stream
  // while the answer is still on its way.
  const std::string body(1 << 20, 'b');
  sendAll(client, "GET /metrics HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n");
  // Sent from a second thread because send blocks while the server leaves the body unread; on this
  // thread, client and server could each wait for the other to read.
  std::thread sender([&] { sendAll(client, body); });
  std::this_thread::sleep_for(100ms);  // the answer waits in the server's send buffer meanwhile
  const Received got = receive(client);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // thread would end the program.
  sender.join();
  EXPECT_TRUE(got.ended);
  ASSERT_GT(got.data.size(), metrics.size());
  EXPECT_EQ(got.data.substr(got.data.size() - metrics.size()), metrics);
}

TEST(EndpointServer, AnOversizeHeadIsRefused) {
  ServerLoop loop(EndpointLimits{}, kMetrics);
  const UniqueFd client = dial(loop.port());
  // 9026 bytes and no blank line: the refusal has to come from the size alone. Getting kBad also
  // tells it from the head's time limit, which closes without a word.
  sendAll(client, "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'));
  EXPECT_EQ(receive(client).data, kBad);
}

}  // namespace
}  // namespace qm
