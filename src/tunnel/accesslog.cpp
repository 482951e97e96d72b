// The access log's lines and the connection records behind them.
#include "tunnel/accesslog.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/ossl.h"
#include "common/report.h"

namespace qm {
namespace {

// Follows a connection from accept to end and turns what it learnt into one access log line, as
// text or JSON. A ConnectionRecord links itself into its ConnectionLog when built, and its stage
// calls then move the default ending forward and collect TLS details. conclude() fixes the ending,
// and finish() updates the counters and, if logging is on, fills an AccessEntry, formats it and
// writes it to standard error. stopAll() walks the linked records to finish those still open.
constexpr char kHex[] = "0123456789abcdef";

// Durations come from this clock because it never goes backwards when the system time is set; its
// values mean nothing as dates, which is why wallNanos() supplies the time shown in a line.
int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendNumber(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars always has room and its error code needs
  // no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void appendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A text field: `"` and `\` behind a backslash, control bytes as \xHH; a word also has spaces
// and bytes past 0x7e as \xHH.
void appendText(std::string& out, std::string_view s, bool word) {
  for (const char ch : s) {
    // Without the unsigned conversion, a platform with signed char would see bytes from 0x80 up as
    // negative and escape them as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f || (word && (c == ' ' || c > 0x7e))) {
      appendHexByte(out, "\\x", c);
    } else {
      out += ch;
    }
  }
}

void appendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  appendText(out, s, false);
  out += '"';
}

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid UTF-8 sequence of two bytes or more at the start of s, or 0: overlong
// forms, surrogates and values past U+10FFFF are invalid.
size_t utf8Sequence(std::string_view s) {
  // Reads past the end yield 0, which lies outside every continuation range, so a sequence cut off
  // at the end of s is rejected without separate length checks.
  const auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char b0 = at(0);
  if (inRange(b0, 0xC2, 0xDF)) return inRange(at(1), 0x80, 0xBF) ? 2 : 0;
  if (inRange(b0, 0xE0, 0xEF)) {
    // The second byte's range is narrowed for two lead bytes: E0 80 80 fails because E0 needs at
    // least A0 (overlong), and ED A0 80 fails because ED allows at most 9F (surrogate).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return inRange(at(1), lo, hi) && inRange(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (inRange(b0, 0xF0, 0xF4)) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return inRange(at(1), lo, hi) && inRange(at(2), 0x80, 0xBF) && inRange(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // The loop header has no increment because a valid multi-byte sequence is copied whole and
  // advances i by its length.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Sequence(s.substr(i));
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 gives two
      // replacement escapes and then "A".
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          appendHexByte(out, "\\u00", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The comma always comes first, so another member must already stand in the object; jsonLine()
// writes "time" by hand for that reason. The key is copied unescaped and must need no escaping.
void appendJsonField(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  appendJsonString(out, value);
}

void appendJsonNumber(std::string& out, std::string_view key, uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  appendNumber(out, value);
}

std::string textLine(const AccessEntry& e) {
  std::string out = rfc3339Millis(e.timeNanos);
  out.reserve(256);
  out += ' ';
  appendText(out, e.tunnel, false);
  out += ' ';
  out += e.client;
  out += " -> ";
  out += e.backend;
  out += " end=";
  out += endName(e.end);
  out += " sent=";
  appendNumber(out, e.sent);
  out += " received=";
  appendNumber(out, e.received);
  out += " duration_ms=";
  // A negative duration is raised to 0 before the cast; -1 would otherwise be printed as
  // 18446744073709551615.
  appendNumber(out, static_cast<uint64_t>(std::max<int64_t>(e.durationMs, 0)));
  out += " tls=";
  appendText(out, e.tls, true);
  out += " cipher=";
  appendText(out, e.cipher, true);
  out += " sni=";
  appendText(out, e.sni, true);
  out += " alpn=";
  appendText(out, e.alpn, true);
  out += " client_cert=";
  appendQuotedText(out, e.clientCert);
  out += " error=";
  appendQuotedText(out, e.error);
  out += '\n';
  return out;
}

std::string jsonLine(const AccessEntry& e) {
  std::string out;
  out.reserve(320);
  out += "{\"time\":";
  appendJsonString(out, rfc3339Millis(e.timeNanos));
  appendJsonField(out, "tunnel", e.tunnel);
  appendJsonField(out, "client", e.client);
  appendJsonField(out, "backend", e.backend);
  appendJsonField(out, "end", endName(e.end));
  appendJsonNumber(out, "sent", e.sent);
  appendJsonNumber(out, "received", e.received);
  appendJsonNumber(out, "duration_ms", static_cast<uint64_t>(std::max<int64_t>(e.durationMs, 0)));
  appendJsonField(out, "tls", e.tls);
  appendJsonField(out, "cipher", e.cipher);
  appendJsonField(out, "sni", e.sni);
  appendJsonField(out, "alpn", e.alpn);
  appendJsonField(out, "client_cert", e.clientCert);
  appendJsonField(out, "error", e.error);
  out += "}\n";
  return out;
}

// The subject in RFC 2253 form, as OpenSSL writes it.
std::string rfc2253(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    // Emptying OpenSSL's error queue keeps this failure from being taken for the error of a later
    // TLS call on the same thread; the subject is then simply empty.
    clearOpensslErrors();
    return {};
  }
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied into a string before the BIO
  // is released.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

// The match is exact and case-sensitive; any other word, the empty one included, turns the log
// off.
AccessLogForm accessLogForm(std::string_view key) {
  if (key == "text") return AccessLogForm::text;
  if (key == "json") return AccessLogForm::json;
  return AccessLogForm::none;
}

void PeerAddress::set(const sockaddr* address, socklen_t size) {
  // Clearing first means a null address leaves no earlier one behind, and showAddress() then
  // returns an empty string. The copy is capped at the size of the storage.
  addr = {};
  if (address) std::memcpy(&addr, address, std::min<size_t>(size, sizeof addr));
}

std::string showAddress(const PeerAddress& address) {
  char host[INET6_ADDRSTRLEN] = "";
  std::string out;
  uint16_t port = 0;
  if (address.addr.any.sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &address.addr.v4.sin_addr, host, sizeof host);
    out = host;
    port = ntohs(address.addr.v4.sin_port);
  } else if (address.addr.any.sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &address.addr.v6.sin6_addr, host, sizeof host);
    // Brackets keep the port's colon apart from those of the address, as in [::1]:443.
    out = std::string("[") + host + "]";
    port = ntohs(address.addr.v6.sin6_port);
  } else {
    return out;
  }
  out += ':';
  appendNumber(out, port);
  return out;
}

std::string rfc3339Millis(int64_t nanos) {
  constexpr int64_t kPerSecond = 1000000000;
  int64_t seconds = nanos / kPerSecond;
  int64_t rest = nanos % kPerSecond;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns becomes second -1 with
  // 999999999 ns left, shown as 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kPerSecond;
    --seconds;
  }
  const auto whole = static_cast<time_t>(seconds);
  tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(rest / 1000000));
  return text;
}

std::string formatAccessEntry(const AccessEntry& entry, AccessLogForm form) {
  if (form == AccessLogForm::json) return jsonLine(entry);
  if (form == AccessLogForm::text) return textLine(entry);
  return {};
}

// The initial ending is what applies if nothing further happens: a failed handshake with TLS, a
// failed dial without. The wall clock is read only when a line will be written, whereas the
// monotonic one also serves the counters. Linking into the log's list lets stopAll() reach the
// record until the destructor unlinks it.
ConnectionRecord::ConnectionRecord(ConnectionLog& log, const std::string& tunnel, TunnelCounters* counters,
                                   const PeerAddress& client, bool tls)
    : log_(log),
      tunnel_(tunnel),
      counters_(counters),
      acceptedNanos_(monotonicNanos()),
      acceptedWallNanos_(log.form() != AccessLogForm::none ? wallNanos() : 0),
      client_(client),
      end_(tls ? ConnectionEnd::HandshakeFailed : ConnectionEnd::DialFailed) {
  fromClient.counters = fromBackend.counters = counters;
  fromClient.toBackend = true;
  link(log.open_);
  if (counters_) counters_->opened();
}

ConnectionRecord::~ConnectionRecord() { unlink(); }

bool ConnectionRecord::logged() const { return log_.form() != AccessLogForm::none; }

// The time counted runs from accept, not from the first handshake byte. From here on a connection
// that ends without a conclusion counts as a failed dial.
void ConnectionRecord::handshaken() {
  if (counters_) counters_->handshaken(monotonicNanos() - acceptedNanos_);
  if (!concluded_) end_ = ConnectionEnd::DialFailed;
}

void ConnectionRecord::noteTls(const SSL* ssl) {
  if (!logged() || !ssl) return;
  // The version counts once the handshake has chosen a suite: before, the library shows the
  // highest it would take, or the client's.
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    tls_ = SSL_get_version(ssl);
    cipher_ = SSL_CIPHER_get_name(cipher);
  }
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_ = name;
  const unsigned char* proto = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl, &proto, &size);
  // The protocol name is not NUL-terminated, so its length has to be passed along.
  if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), size);
  // The get0 call lends the certificate without adding a reference, so it must not be freed here.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) clientCert_ = rfc2253(X509_get_subject_name(cert));
}

// Success moves the default ending on to ClientError; a failure leaves it as it was. An ending
// already concluded is not touched.
void ConnectionRecord::dialled(bool failed) {
  if (counters_) counters_->dialled(failed, monotonicNanos());
  if (!failed && !concluded_) end_ = ConnectionEnd::ClientError;
}

// A later call replaces the ending and text of an earlier one; callers that must not overwrite go
// through failUnconcluded() or finishStopped().
void ConnectionRecord::conclude(ConnectionEnd end, std::string error) {
  end_ = end;
  error_ = std::move(error);
  concluded_ = true;
}

void ConnectionRecord::failUnconcluded(std::string error) {
  // Passing end_ back keeps the default of the stage reached, so only the error text is new.
  if (!concluded_) conclude(end_, std::move(error));
}

void ConnectionRecord::finish() {
  // A second call does nothing, so a record finished by stopAll() is neither counted nor logged
  // again when its own connection finishes it.
  if (finished_) return;
  finished_ = true;
  const int64_t duration = monotonicNanos() - acceptedNanos_;
  if (counters_) counters_->ended(end_, duration);
  if (!logged()) return;
  const std::string client = showAddress(client_);
  const std::string backend = showAddress(backend_);
  AccessEntry entry;
  entry.timeNanos = acceptedWallNanos_;
  entry.tunnel = tunnel_;
  entry.client = client;
  entry.backend = backend;
  entry.end = end_;
  // Sent and received are seen from the client: bytes read from it count as sent, bytes read from
  // the backend as received.
  entry.sent = fromClient.bytes;
  entry.received = fromBackend.bytes;
  // Whole milliseconds, cut off rather than rounded: 1999999 ns gives 1.
  entry.durationMs = duration / 1000000;
  entry.tls = tls_;
  entry.cipher = cipher_;
  entry.sni = sni_;
  entry.alpn = alpn_;
  entry.clientCert = clientCert_;
  entry.error = error_;
  // One write per line, so that the lines of several workers never mix.
  writeAll(STDERR_FILENO, formatAccessEntry(entry, log_.form()));
}

void ConnectionRecord::finishStopped() {
  if (!concluded_) conclude(ConnectionEnd::Stopped);
  finish();
}

void ConnectionLog::stopAll() {
  // The list is circular and open_ is its head, not a record, so the walk stops there before the
  // downcast. Reading next after finishStopped() relies on finishing leaving the record linked.
  for (detail::RecordLink* at = open_.next; at != &open_; at = at->next) {
    static_cast<ConnectionRecord*>(at)->finishStopped();
  }
}

}  // namespace qm
