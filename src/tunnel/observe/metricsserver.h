// The metrics endpoint: a small HTTP/1.1 server driven by the daemon's own poll loop, one
// request per connection, every step bounded in bytes and time so that no client of it can
// hold the daemon or another client up.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace qm {

struct EndpointLimits {
  size_t headBytes = 8192;                    // a request head that does not end within them: 400
  std::chrono::milliseconds headTime{5000};   // from the accept to the end of the request head
  std::chrono::milliseconds writeTime{5000};  // for the answer to be taken
  std::chrono::milliseconds lingerTime{1000}; // after the answer, for what the client still sends
  size_t clients = 32;                        // at once; a connection beyond them is closed at once
};

// Makes the body of GET /metrics.
using MetricsText = std::function<std::string()>;

// The whole response to what a client has sent so far, or none while its request head is
// incomplete and shorter than `limit`. GET and HEAD of /metrics: 200 with the metrics (HEAD
// without the body); any other path: 404; another method: 405; anything malformed or a head
// of `limit` bytes or more: 400. Every answer closes the connection.
std::optional<std::string> answerRequest(std::string_view received, size_t limit, const MetricsText& metrics);

// "host:port" of an endpoint: an empty address is 127.0.0.1.
std::string metricsAddress(const std::string& address, int32_t port);

// A listening socket on "host:port" as the tunnels bind theirs, non-blocking and closed on exec.
Result<UniqueFd> bindMetricsEndpoint(const std::string& address);

class MetricsServer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MetricsServer(EndpointLimits limits = {}) : limits_(limits) {}
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Takes a listening socket in place of the one it had (closed); its clients stay and finish.
  void listen(UniqueFd listener);
  void stopListening() { listener_.reset(); }
  bool listening() const { return listener_.valid(); }
  size_t clients() const { return clients_.size(); }

  // Appends the descriptors to poll; serve takes them back with their events, before any
  // other call changes the server.
  void watch(std::vector<pollfd>& fds, Clock::time_point now) const;
  // The earliest time at which serve has something to do without an event.
  std::optional<Clock::time_point> nextDeadline() const;
  void serve(std::span<const pollfd> polled, Clock::time_point now, const MetricsText& metrics);

  // Closes every descriptor without a word: a forked worker's copies.
  void abandon();

 private:
  struct Client {
    enum class Phase { Reading, Writing, Lingering, Done };
    UniqueFd fd;
    Phase phase = Phase::Reading;
    std::string data;  // reading: what came; writing: the answer
    size_t written = 0;
    Clock::time_point deadline;
  };

  void acceptNew(Clock::time_point now);
  void step(Client& client, short events, Clock::time_point now, const MetricsText& metrics);
  void readRequest(Client& client, Clock::time_point now, const MetricsText& metrics);
  void writeAnswer(Client& client, Clock::time_point now);
  static void discardInput(Client& client);

  EndpointLimits limits_;
  UniqueFd listener_;
  std::optional<Clock::time_point> acceptPausedUntil_;  // out of descriptors: accept later
  std::vector<Client> clients_;
};

}  // namespace qm
