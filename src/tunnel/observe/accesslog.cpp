// The access log's lines and the connection records behind them.
#include "tunnel/observe/accesslog.h"

#include "config/jsonwrite.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "common/ossl.h"
#include "common/report.h"

namespace qm {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void appendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// `value` in `width` decimal digits, zeros first.
void appendDigits(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int at = width - 1; at >= 0; --at) {
    digits[at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void appendTime(std::string& out, int64_t nanos) {
  using namespace std::chrono;
  const sys_time<nanoseconds> at{nanoseconds{nanos}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{floor<milliseconds>(at - day)};
  appendDigits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += '.';
  appendDigits(out, static_cast<unsigned>(clock.subseconds().count()), 3);
  out += 'Z';
}

void appendAddress(std::string& out, const PeerAddress& address) {
  uint16_t port = 0;
  if (address.addr.any.sa_family == AF_INET) {
    const auto* octets = reinterpret_cast<const unsigned char*>(&address.addr.v4.sin_addr);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      appendNumber(out, octets[i]);
    }
    port = ntohs(address.addr.v4.sin_port);
  } else if (address.addr.any.sa_family == AF_INET6) {
    char host[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &address.addr.v6.sin6_addr, host, sizeof host);
    out += '[';
    out += host;
    out += ']';
    port = ntohs(address.addr.v6.sin6_port);
  } else {
    return;
  }
  out += ':';
  appendNumber(out, port);
}

// The address when given, else the entry's text for it.
void appendAddressOr(std::string& out, const PeerAddress* address, std::string_view text) {
  if (address) {
    appendAddress(out, *address);
  } else {
    out += text;
  }
}

// A text field: `"` and `\` behind a backslash, control bytes as \xHH; a word also has spaces
// and bytes past 0x7e as \xHH. Runs of bytes that need nothing go out at once.
void appendText(std::string& out, std::string_view s, bool word) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool hex = c < 0x20 || c == 0x7f || (word && (c == ' ' || c > 0x7e));
    if (!hex && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    if (hex) {
      appendHexByte(out, "\\x", c);
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

void appendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  appendText(out, s, false);
  out += '"';
}

void appendJsonEscape(std::string& out, unsigned char c) {
  if (const std::string_view escape = jsonShortEscape(c); !escape.empty()) {
    out += escape;
    return;
  }
  if (c < 0x20) {
    appendHexByte(out, "\\u00", c);
  } else {
    out += "\\ufffd";  // a byte that starts no valid UTF-8 sequence
  }
}

// Runs of printable ASCII and valid UTF-8 go out at once.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t n = utf8SequenceLength(s.substr(i))) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    appendJsonEscape(out, c);
    start = ++i;
  }
  out.append(s.data() + start, i - start);
  out += '"';
}

void appendJsonKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void appendJsonField(std::string& out, std::string_view key, std::string_view value) {
  appendJsonKey(out, key);
  appendJsonString(out, value);
}

void appendJsonNumber(std::string& out, std::string_view key, uint64_t value) {
  appendJsonKey(out, key);
  appendNumber(out, value);
}

// Room for a line whose texts need no escapes.
size_t lineSize(const AccessEntry& e) {
  return 320 + e.tunnel.size() + e.tls.size() + e.cipher.size() + e.sni.size() + e.alpn.size() + e.clientCert.size() +
         e.error.size();
}

uint64_t wholeMilliseconds(const AccessEntry& e) { return static_cast<uint64_t>(std::max<int64_t>(e.durationMs, 0)); }

void appendTextLine(std::string& out, const AccessEntry& e, const PeerAddress* client, const PeerAddress* backend) {
  appendTime(out, e.timeNanos);
  out += ' ';
  appendText(out, e.tunnel, false);
  out += ' ';
  appendAddressOr(out, client, e.client);
  out += " -> ";
  appendAddressOr(out, backend, e.backend);
  out += " end=";
  out += endName(e.end);
  out += " sent=";
  appendNumber(out, e.sent);
  out += " received=";
  appendNumber(out, e.received);
  out += " duration_ms=";
  appendNumber(out, wholeMilliseconds(e));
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
}

void appendJsonLine(std::string& out, const AccessEntry& e, const PeerAddress* client, const PeerAddress* backend) {
  out += "{\"time\":\"";
  appendTime(out, e.timeNanos);
  out += '"';
  appendJsonField(out, "tunnel", e.tunnel);
  // An address needs no escape.
  appendJsonKey(out, "client");
  out += '"';
  appendAddressOr(out, client, e.client);
  out += '"';
  appendJsonKey(out, "backend");
  out += '"';
  appendAddressOr(out, backend, e.backend);
  out += '"';
  appendJsonField(out, "end", endName(e.end));
  appendJsonNumber(out, "sent", e.sent);
  appendJsonNumber(out, "received", e.received);
  appendJsonNumber(out, "duration_ms", wholeMilliseconds(e));
  appendJsonField(out, "tls", e.tls);
  appendJsonField(out, "cipher", e.cipher);
  appendJsonField(out, "sni", e.sni);
  appendJsonField(out, "alpn", e.alpn);
  appendJsonField(out, "client_cert", e.clientCert);
  appendJsonField(out, "error", e.error);
  out += "}\n";
}

// The line of an entry; the addresses, when given, stand for its client and backend texts.
std::string line(const AccessEntry& e, AccessLogForm form, const PeerAddress* client = nullptr,
                 const PeerAddress* backend = nullptr) {
  std::string out;
  if (form == AccessLogForm::none) return out;
  out.reserve(lineSize(e));
  if (form == AccessLogForm::json) {
    appendJsonLine(out, e, client, backend);
  } else {
    appendTextLine(out, e, client, backend);
  }
  return out;
}

// The subject in RFC 2253 form, as OpenSSL writes it.
std::string rfc2253(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    clearOpensslErrors();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

AccessLogForm accessLogForm(std::string_view key) {
  if (key == "text") return AccessLogForm::text;
  if (key == "json") return AccessLogForm::json;
  return AccessLogForm::none;
}

void PeerAddress::set(const sockaddr* address, socklen_t size) {
  addr = {};
  if (address) std::memcpy(&addr, address, std::min<size_t>(size, sizeof addr));
}

std::string showAddress(const PeerAddress& address) {
  std::string out;
  appendAddress(out, address);
  return out;
}

std::string rfc3339Millis(int64_t nanos) {
  std::string out;
  appendTime(out, nanos);
  return out;
}

std::string formatAccessEntry(const AccessEntry& entry, AccessLogForm form) { return line(entry, form); }

ConnectionRecord::ConnectionRecord(ConnectionLog& log, const std::string& tunnel, TunnelCounters* counters,
                                   const PeerAddress& client, bool tls)
    : log_(log),
      tunnel_(tunnel),
      counters_(counters),
      acceptedNanos_(monotonicNanos()),
      acceptedWallNanos_(log.form() != AccessLogForm::none ? wallNanos() : 0),
      client_(client),
      end_(tls ? ConnectionEnd::HandshakeFailed : ConnectionEnd::DialFailed) {
  if (counters_) {
    traffic.fromClient.live = &counters_->bytesToBackend;
    traffic.fromBackend.live = &counters_->bytesToClient;
  }
  linkBefore(log.open_);
  if (counters_) counters_->opened();
}

ConnectionRecord::~ConnectionRecord() { unlink(); }

bool ConnectionRecord::logged() const { return log_.form() != AccessLogForm::none; }

void ConnectionRecord::handshaken() {
  if (counters_) counters_->handshaken(monotonicNanos() - acceptedNanos_);
  if (!concluded_) end_ = ConnectionEnd::DialFailed;
}

void ConnectionRecord::noteTls(const SSL* ssl, const X509* refused) {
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
  if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), size);
  const X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) cert = refused;
  if (cert) clientCert_ = rfc2253(X509_get_subject_name(cert));
}

void ConnectionRecord::dialled(bool failed) {
  if (counters_) counters_->dialled(failed, monotonicNanos());
  if (!failed && !concluded_) end_ = ConnectionEnd::ClientError;
}

void ConnectionRecord::conclude(ConnectionEnd end, std::string error) {
  end_ = end;
  error_ = std::move(error);
  concluded_ = true;
}

void ConnectionRecord::failUnconcluded(std::string error) {
  if (!concluded_) conclude(end_, std::move(error));
}

void ConnectionRecord::finish() {
  if (finished_) return;
  finished_ = true;
  const int64_t duration = monotonicNanos() - acceptedNanos_;
  if (counters_) counters_->ended(end_, duration);
  if (!logged()) return;
  AccessEntry entry;
  entry.timeNanos = acceptedWallNanos_;
  entry.tunnel = tunnel_;
  entry.end = end_;
  entry.sent = traffic.fromClient.bytes;
  entry.received = traffic.fromBackend.bytes;
  entry.durationMs = duration / 1000000;
  entry.tls = tls_;
  entry.cipher = cipher_;
  entry.sni = sni_;
  entry.alpn = alpn_;
  entry.clientCert = clientCert_;
  entry.error = error_;
  // One write per line, so that the lines of several workers never mix.
  writeAll(STDERR_FILENO, line(entry, log_.form(), &client_, &backend_));
}

void ConnectionRecord::finishStopped() {
  if (!concluded_) conclude(ConnectionEnd::Stopped);
  finish();
}

void ConnectionLog::stopAll() {
  for (IntrusiveLink* at = open_.next(); at != &open_; at = at->next()) {
    static_cast<ConnectionRecord*>(at)->finishStopped();
  }
}

}  // namespace qm
