// The access log: one line per connection on standard error, written when the connection ends,
// and the record behind it, which also feeds the connection's counters for the metrics.
//
// A record is made at accept only when the worker logs or counts; without either a connection
// carries a null pointer and nothing else. Its time is the accept time (UTC, milliseconds), its
// duration runs from the accept to the end, so a line is written after the lines of shorter
// connections accepted later.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/intrusive.h"
#include "tunnel/observe/counters.h"
#include "tunnel/relay/flow.h"

namespace qm {

// The "access-log" key: "" or absent: none, "text" or "json" (validation refuses the rest).
enum class AccessLogForm : uint8_t { none, text, json };
AccessLogForm accessLogForm(std::string_view key);

// A socket address of either family as the system hands it out; empty until set.
struct PeerAddress {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr{};

  void set(const sockaddr* address, socklen_t size);
  bool empty() const { return addr.any.sa_family == AF_UNSPEC; }
};

// "192.0.2.1:443", "[2001:db8::1]:443" (IPv4-mapped addresses as the IPv6 socket shows them);
// "" when empty.
std::string showAddress(const PeerAddress& address);

// One line's fields, in the order the line shows them.
struct AccessEntry {
  int64_t timeNanos = 0;  // since the epoch, UTC
  std::string_view tunnel, client, backend;
  ConnectionEnd end = ConnectionEnd::Closed;
  uint64_t sent = 0, received = 0;
  int64_t durationMs = 0;
  std::string_view tls, cipher, sni, alpn, clientCert, error;
};

// "2026-12-31T23:59:59.123Z": RFC 3339, UTC, milliseconds (rounded down).
std::string rfc3339Millis(int64_t nanos);

// The line of an entry, newline included, in a form other than none. Text: `time tunnel client
// -> backend end=... sent=... received=... duration_ms=... tls=... cipher=... sni=... alpn=...
// client_cert="..." error="..."`, with `"` and `\` escaped by a backslash and control bytes
// written as \xHH; sni and alpn, which a client chooses, have spaces and bytes past 0x7e
// written as \xHH too, so that each stays one word. JSON: one object with the fields in that
// order (time, tunnel, client, backend, end, sent, received, duration_ms, tls, cipher, sni,
// alpn, client_cert, error), numbers as numbers; control bytes escaped, each byte that is not
// valid UTF-8 written as \ufffd.
std::string formatAccessEntry(const AccessEntry& entry, AccessLogForm form);

class ConnectionLog;


// One connection from its accept to its end, while open in its worker's log. The stages fill
// it in; the end and the error stand once a stage has concluded how the connection ended, and
// finish() writes the line and counts the end.
class ConnectionRecord : private IntrusiveLink {
 public:
  // Accepted now, from `client`; `tls`: the listen side speaks TLS.
  ConnectionRecord(ConnectionLog& log, const std::string& tunnel, TunnelCounters* counters, const PeerAddress& client,
                   bool tls);
  ~ConnectionRecord();
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;

  bool logged() const;
  // The client's handshake completed: counted, with the time since the accept.
  void handshaken();
  // The negotiated version and suite, the name and protocol the client asked for and its
  // certificate's subject, as far as the client's handshake came; `refused`, a certificate
  // that failed verification, which the library keeps nowhere.
  void noteTls(const SSL* ssl, const X509* refused = nullptr);
  // The client's address as a PROXY header carried it, in place of the socket's peer.
  void carriedClient(const sockaddr* address, socklen_t size) { client_.set(address, size); }
  // The backend address about to be dialled.
  void dialling(const sockaddr* address, socklen_t size) { backend_.set(address, size); }
  // A dial of the backend has ended.
  void dialled(bool failed);
  // How the connection ended, and why; a later call replaces an earlier one.
  void conclude(ConnectionEnd end, std::string error = {});
  // An exception (a fault of ours, reported as a warning) that ended the connection where no
  // stage concluded how: the end of the stage it came from (handshake-failed, dial-failed, or
  // client-error once the relay was to start), with its text.
  void failUnconcluded(std::string error);
  bool concluded() const { return concluded_; }
  ConnectionEnd end() const { return end_; }
  const std::string& error() const { return error_; }

  // The line, when the worker logs, and the end's count; once.
  void finish();
  // Ends a connection that is still open when its worker stops: "stopped", unless a stage had
  // already concluded its end.
  void finishStopped();

  // What the relay moved each way, counted into the tunnel's byte counters as it moves.
  Traffic traffic;

 private:
  friend class ConnectionLog;

  ConnectionLog& log_;
  const std::string& tunnel_;
  TunnelCounters* counters_;
  int64_t acceptedNanos_;  // monotonic
  int64_t acceptedWallNanos_;
  PeerAddress client_;
  PeerAddress backend_;
  ConnectionEnd end_;
  bool concluded_ = false;
  bool finished_ = false;
  const char* tls_ = "";
  const char* cipher_ = "";
  std::string sni_, alpn_, clientCert_, error_;
};

// A worker's access log: its form and its connections that are open.
class ConnectionLog {
 public:
  ConnectionLog() = default;
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  void setForm(AccessLogForm form) { form_ = form; }
  AccessLogForm form() const { return form_; }
  // Writes and counts the end of every connection still open (see finishStopped), for a
  // worker about to end.
  void stopAll();

 private:
  friend class ConnectionRecord;

  AccessLogForm form_ = AccessLogForm::none;
  IntrusiveLink open_;
};

}  // namespace qm
