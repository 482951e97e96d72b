// The access log's lines, byte for byte in both forms, the escaping of what peers choose, and the
// records behind the lines: each connection ends once, in its line and in its counts, and a
// worker that stops ends the open ones as stopped.
#include "tunnel/observe/accesslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/redirect.h"

namespace qm {
namespace {

// 2026-12-31T23:59:59.123456789Z
constexpr int64_t kLastSecondOf2026 = 1798761599LL * 1000000000 + 123456789;

// The host must be a numeric IPv4 address, as inet_pton resolves no names. The port is given in
// host order and turned to network order here, which is how a sockaddr holds it.
PeerAddress v4(const char* host, uint16_t port) {
  PeerAddress a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &in.sin_addr);
  a.set(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  return a;
}

// The IPv6 counterpart of v4, with the same demands on host and port. Flow label and scope stay
// zero from the initialiser, so no zone is part of the address.
PeerAddress v6(const char* host, uint16_t port) {
  PeerAddress a;
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(port);
  ::inet_pton(AF_INET6, host, &in.sin6_addr);
  // The length is that of the IPv6 structure, which is longer than a plain sockaddr;
  // sizeof(sockaddr) would cut the address off.
  a.set(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  return a;
}

// Nanoseconds since 1970 go in. A remainder of 123456789 is written as .123, and one of 5000000 as
// .005, with its leading zeros kept. The last case falls on a leap day.
TEST(AccessLog, TimesAreUtcWithMilliseconds) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {999999, "1970-01-01T00:00:00.000Z"},  // rounded down, never up into the next second
      {kLastSecondOf2026, "2026-12-31T23:59:59.123Z"},
      {1709164800LL * 1000000000 + 5000000, "2024-02-29T00:00:00.005Z"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(rfc3339Millis(nanos), text) << nanos;
}

// An IPv4 address mapped into IPv6 keeps its long form and its brackets and is not shortened to
// 127.0.0.1. An address that was not set gives an empty text, with no stray colon or port.
TEST(AccessLog, AddressesShowTheirPortAndIpv6Brackets) {
  const std::pair<PeerAddress, const char*> cases[] = {
      {v4("192.0.2.1", 443), "192.0.2.1:443"},
      {v6("2001:db8::1", 8443), "[2001:db8::1]:8443"},
      {v6("::ffff:127.0.0.1", 50000), "[::ffff:127.0.0.1]:50000"},
      {PeerAddress{}, ""},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(showAddress(address), text);
}

// One entry with the exact line wanted in each form, newline included, so that both forms are held
// to the same input.
struct LineCase {
  const char* name;
  AccessEntry entry;
  const char* text;
  const char* json;
};

// The parameters stand in the order in which the fields appear in a line. Many neighbours share
// the type string_view, so the compiler will not notice two that are swapped. Time and tunnel are
// the same for all cases, which is why the expected lines begin alike.
AccessEntry entry(std::string_view client, std::string_view backend, ConnectionEnd end, uint64_t sent,
                  uint64_t received, int64_t ms, std::string_view tls, std::string_view cipher, std::string_view sni,
                  std::string_view alpn, std::string_view cert, std::string_view error) {
  AccessEntry e;
  e.timeNanos = kLastSecondOf2026;
  e.tunnel = "<127.0.0.1:8443 -> 127.0.0.1:8080>";
  e.client = client;
  e.backend = backend;
  e.end = end;
  e.sent = sent;
  e.received = received;
  e.durationMs = ms;
  e.tls = tls;
  e.cipher = cipher;
  e.sni = sni;
  e.alpn = alpn;
  e.clientCert = cert;
  e.error = error;
  return e;
}

TEST(AccessLog, LinesInBothForms) {
  // An empty backend leaves two spaces after the arrow in the text form. The last case sends
  // 18446744073709551615 bytes, the largest 64-bit unsigned value, which must come out whole in
  // both forms; a signed conversion would print -1.
  const LineCase cases[] = {
      {"a TLS connection closed",
       entry("127.0.0.1:50000", "127.0.0.1:8080", ConnectionEnd::Closed, 5, 7, 12, "TLSv1.3", "TLS_AES_128_GCM_SHA256",
             "example.com", "h2", "CN=alice,OU=eng", ""),
       "2026-12-31T23:59:59.123Z <127.0.0.1:8443 -> 127.0.0.1:8080> 127.0.0.1:50000 -> 127.0.0.1:8080 end=closed "
       "sent=5 received=7 duration_ms=12 tls=TLSv1.3 cipher=TLS_AES_128_GCM_SHA256 sni=example.com alpn=h2 "
       "client_cert=\"CN=alice,OU=eng\" error=\"\"\n",
       "{\"time\":\"2026-12-31T23:59:59.123Z\",\"tunnel\":\"<127.0.0.1:8443 -> 127.0.0.1:8080>\","
       "\"client\":\"127.0.0.1:50000\",\"backend\":\"127.0.0.1:8080\",\"end\":\"closed\",\"sent\":5,\"received\":7,"
       "\"duration_ms\":12,\"tls\":\"TLSv1.3\",\"cipher\":\"TLS_AES_128_GCM_SHA256\",\"sni\":\"example.com\","
       "\"alpn\":\"h2\",\"client_cert\":\"CN=alice,OU=eng\",\"error\":\"\"}\n"},
      {"an IPv6 client refused, quotes and backslashes in its texts",
       entry("[::1]:40000", "", ConnectionEnd::Denied, 0, 0, 3, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "", "",
             "CN=a\\,b,O=\"q\"", "certificate verify failed: \"x\" \\ y"),
       "2026-12-31T23:59:59.123Z <127.0.0.1:8443 -> 127.0.0.1:8080> [::1]:40000 ->  end=denied sent=0 received=0 "
       "duration_ms=3 tls=TLSv1.2 cipher=ECDHE-ECDSA-AES128-GCM-SHA256 sni= alpn= "
       "client_cert=\"CN=a\\\\,b,O=\\\"q\\\"\" error=\"certificate verify failed: \\\"x\\\" \\\\ y\"\n",
       "{\"time\":\"2026-12-31T23:59:59.123Z\",\"tunnel\":\"<127.0.0.1:8443 -> 127.0.0.1:8080>\","
       "\"client\":\"[::1]:40000\",\"backend\":\"\",\"end\":\"denied\",\"sent\":0,\"received\":0,\"duration_ms\":3,"
       "\"tls\":\"TLSv1.2\",\"cipher\":\"ECDHE-ECDSA-AES128-GCM-SHA256\",\"sni\":\"\",\"alpn\":\"\","
       "\"client_cert\":\"CN=a\\\\,b,O=\\\"q\\\"\",\"error\":\"certificate verify failed: \\\"x\\\" \\\\ y\"}\n"},
      {"a plain connection that never reached its backend",
       entry("10.0.0.2:1", "10.0.0.3:9", ConnectionEnd::DialFailed, 0, 0, 0, "", "", "", "", "",
             "dial tcp 10.0.0.3:9: Connection refused"),
       "2026-12-31T23:59:59.123Z <127.0.0.1:8443 -> 127.0.0.1:8080> 10.0.0.2:1 -> 10.0.0.3:9 end=dial-failed sent=0 "
       "received=0 duration_ms=0 tls= cipher= sni= alpn= client_cert=\"\" error=\"dial tcp 10.0.0.3:9: Connection "
       "refused\"\n",
       "{\"time\":\"2026-12-31T23:59:59.123Z\",\"tunnel\":\"<127.0.0.1:8443 -> 127.0.0.1:8080>\","
       "\"client\":\"10.0.0.2:1\",\"backend\":\"10.0.0.3:9\",\"end\":\"dial-failed\",\"sent\":0,\"received\":0,"
       "\"duration_ms\":0,\"tls\":\"\",\"cipher\":\"\",\"sni\":\"\",\"alpn\":\"\",\"client_cert\":\"\","
       "\"error\":\"dial tcp 10.0.0.3:9: Connection refused\"}\n"},
      {"a client's name and protocol with spaces, control and other bytes",
       entry("127.0.0.1:2", "127.0.0.1:3", ConnectionEnd::Stopped, 18446744073709551615u, 1, 86400000, "TLSv1.3",
             "TLS_AES_128_GCM_SHA256", "a b\n\"c\xff", "x\ty", "", "line\none\x7f"),
       "2026-12-31T23:59:59.123Z <127.0.0.1:8443 -> 127.0.0.1:8080> 127.0.0.1:2 -> 127.0.0.1:3 end=stopped "
       "sent=18446744073709551615 received=1 duration_ms=86400000 tls=TLSv1.3 cipher=TLS_AES_128_GCM_SHA256 "
       "sni=a\\x20b\\x0a\\\"c\\xff alpn=x\\x09y client_cert=\"\" error=\"line\\x0aone\\x7f\"\n",
       "{\"time\":\"2026-12-31T23:59:59.123Z\",\"tunnel\":\"<127.0.0.1:8443 -> 127.0.0.1:8080>\","
       "\"client\":\"127.0.0.1:2\",\"backend\":\"127.0.0.1:3\",\"end\":\"stopped\",\"sent\":18446744073709551615,"
       "\"received\":1,\"duration_ms\":86400000,\"tls\":\"TLSv1.3\",\"cipher\":\"TLS_AES_128_GCM_SHA256\","
       "\"sni\":\"a b\\n\\\"c\\ufffd\",\"alpn\":\"x\\ty\",\"client_cert\":\"\",\"error\":\"line\\none\x7f\"}\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatAccessEntry(c.entry, AccessLogForm::text), c.text);
    EXPECT_EQ(formatAccessEntry(c.entry, AccessLogForm::json), c.json);
  }
  // With the log off there is not even a newline, so a caller has nothing to write.
  EXPECT_EQ(formatAccessEntry(cases[0].entry, AccessLogForm::none), "");
}

// What a JSON reader makes of a string field: every byte kept but those that are not UTF-8,
// which read as U+FFFD each, and the line stays one line.
constexpr char kControls[] = "nul\0 bell\a esc\x1b del\x7f";

// The control characters include a NUL, so that string is built with an explicit length; from a
// bare pointer it would end after "nul". Replacement goes by byte and not by sequence: the cut-off
// \xe2\x82 reads back as two U+FFFD, the surrogate as three and the value past U+10FFFF as four.
TEST(AccessLog, JsonStringsReadBackAsTheyWereWithInvalidBytesReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\"quoted\" \\ back", "\"quoted\" \\ back"},
      {std::string(kControls, sizeof kControls - 1), std::string(kControls, sizeof kControls - 1)},
      {"\b\f\n\r\t", "\b\f\n\r\t"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92 \xe2\x80\xa8"},
      {"\xff", "\xef\xbf\xbd"},
      {"over\xc0\xaflong", "over\xef\xbf\xbd\xef\xbf\xbdlong"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"past \xf4\x90\x80\x80", "past \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [raw, read] : cases) {
    SCOPED_TRACE(raw);
    AccessEntry e;
    e.error = raw;
    // The same bytes go into sni as into error: the text form treats these two fields differently,
    // the JSON form must not.
    e.sni = raw;
    const std::string line = formatAccessEntry(e, AccessLogForm::json);
    // The first newline has to be the last character. This fails both for a raw newline inside a
    // value and for a line without any, where find gives npos.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // The parser throws on malformed JSON and on invalid UTF-8, which would fail the test here,
    // before the values are compared.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed.at("error").get<std::string>(), read);
    EXPECT_EQ(parsed.at("sni").get<std::string>(), read);
  }
}

// A record fed as a connection's stages feed it, finished as its task's end finishes it.
struct Fed {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing and must do all
  // their work through the record.
  void (*stages)(ConnectionRecord&);
  ConnectionEnd end;
  const char* error;
};

// An exception is logged by how far the record had come: before handshaken() it is a failed
// handshake, after it a failed dial. Once a stage has concluded, its end and error stand and the
// exception's text is dropped.
TEST(ConnectionRecords, EachEndsOnceInItsLineAndItsCounts) {
  const Fed cases[] = {
      {"relayed and closed",
       [](ConnectionRecord& r) {
         r.handshaken();
         r.dialled(false);
         // Bytes from the client are what the line calls sent, those from the backend what it
         // calls received.
         r.traffic.fromClient.add(5);
         r.traffic.fromBackend.add(7);
         r.conclude(ConnectionEnd::Closed);
       },
       ConnectionEnd::Closed, ""},
      {"an exception in the handshake", [](ConnectionRecord& r) { r.failUnconcluded("bad_alloc"); },
       ConnectionEnd::HandshakeFailed, "bad_alloc"},
      {"an exception in the dial",
       [](ConnectionRecord& r) {
         // Nothing is dialled after this, so the failure that follows belongs to the dial.
         r.handshaken();
         r.failUnconcluded("bad_alloc");
       },
       ConnectionEnd::DialFailed, "bad_alloc"},
      {"an exception after a stage concluded",
       [](ConnectionRecord& r) {
         // The first conclusion wins: the bad_alloc that follows must show neither in the line nor
         // in the counts.
         r.conclude(ConnectionEnd::BackendError, "read: Connection reset by peer");
         r.failUnconcluded("bad_alloc");
       },
       ConnectionEnd::BackendError, "read: Connection reset by peer"},
  };
  for (const Fed& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelCounters counters;
    ConnectionLog log;
    log.setForm(AccessLogForm::json);
    const std::string tunnel = "<t>";
    const std::string written = test::captureStderr([&] {
      // The last argument being true makes the record expect a handshake first. The records
      // further down pass false, and one of those that ends without any stage counts as a failed
      // dial.
      ConnectionRecord record(log, tunnel, &counters, v6("::1", 4000), true);
      // The connection is active from the record's construction, before any stage has run.
      EXPECT_EQ(counters.active.load(), 1);
      c.stages(record);
      record.finish();
      record.finish();  // the second changes nothing
    });
    EXPECT_EQ(counters.active.load(), 0);
    // Looks at all the ends and not just the wanted one, so a connection counted under two of them
    // is caught.
    for (size_t end = 0; end < kConnectionEnds; ++end) {
      EXPECT_EQ(counters.connections[end].load(), end == static_cast<size_t>(c.end) ? 1u : 0u) << end;
    }
    EXPECT_EQ(counters.durations.count.load(), 1u);
    // The log line goes to standard error. Were a second one written by the repeated finish(), the
    // first newline would no longer be the last character.
    ASSERT_EQ(written.find('\n'), written.size() - 1) << written;
    const auto line = nlohmann::ordered_json::parse(written);
    EXPECT_EQ(line.at("client"), "[::1]:4000");
    EXPECT_EQ(line.at("end"), std::string(endName(c.end)));
    EXPECT_EQ(line.at("error"), c.error);
    // The line is held against the counters and not against fixed numbers, so the two cannot drift
    // apart; in the cases without traffic both are zero.
    EXPECT_EQ(line.at("sent"), counters.bytesToBackend.load());
    EXPECT_EQ(line.at("received"), counters.bytesToClient.load());
  }
}

// Counted without a log: no line, the counts all the same.
TEST(ConnectionRecords, CountedWithoutALogWriteNothing) {
  TunnelCounters counters;
  // No form is set, and a log in that state writes nothing.
  ConnectionLog log;
  const std::string tunnel = "<t>";
  const std::string written = test::captureStderr([&] {
    ConnectionRecord record(log, tunnel, &counters, v4("127.0.0.1", 1), false);
    // True says that the dial failed. It feeds the latest dial's outcome and time, which are kept
    // apart from the count of ends below.
    record.dialled(true);
    record.conclude(ConnectionEnd::DialFailed, "dial tcp: refused");
    record.finish();
  });
  EXPECT_EQ(written, "");
  EXPECT_EQ(counters.connections[static_cast<size_t>(ConnectionEnd::DialFailed)].load(), 1u);
  EXPECT_EQ(counters.lastDialFailed.load(), 1u);
  // The time comes from a real clock, so no exact value can be asked for.
  EXPECT_GT(counters.lastDialNanos.load(), 0);
  EXPECT_EQ(counters.active.load(), 0);
}

// A worker that stops writes a line for each connection still open: stopped, unless a stage had
// concluded its end already; a finished record, or one already gone, is not written again.
TEST(ConnectionRecords, AStopEndsTheOpenOnesAsStopped) {
  TunnelCounters counters;
  ConnectionLog log;
  log.setForm(AccessLogForm::text);
  const std::string tunnel = "<t>";
  std::vector<std::string> lines;
  const std::string written = test::captureStderr([&] {
    // Dialled but not concluded: the one record here that a stop may call stopped. Its three bytes
    // must still reach the line.
    ConnectionRecord relaying(log, tunnel, &counters, v4("127.0.0.1", 1), false);
    relaying.dialled(false);
    relaying.traffic.fromClient.add(3);
    ConnectionRecord concluded(log, tunnel, &counters, v4("127.0.0.1", 2), false);
    // Concluded but not finished, so it is still open to the log; the stop has to write it with
    // the end it already has.
    concluded.conclude(ConnectionEnd::ClientError, "read: Connection reset by peer");
    ConnectionRecord finished(log, tunnel, &counters, v4("127.0.0.1", 3), false);
    finished.conclude(ConnectionEnd::Closed);
    finished.finish();
    {
      // The inner block destroys this record before the stop, so stopAll() must no longer hold on
      // to it.
      ConnectionRecord gone(log, tunnel, &counters, v4("127.0.0.1", 4), false);
      gone.finish();
    }
    // Called while the first two records are still in scope. Their destruction comes afterwards
    // but inside the capture, so a line written twice would show up in the count.
    log.stopAll();
  });
  size_t from = 0;
  // Cuts the output at its newlines, leaving them out; from marks the start of the line being cut.
  for (size_t at = written.find('\n'); at != std::string::npos; from = at + 1, at = written.find('\n', from)) {
    lines.push_back(written.substr(from, at - from));
  }
  // Stops the test when the number is wrong, since the checks below index four lines.
  ASSERT_EQ(lines.size(), 4u) << written;
  // The finished records come first, as they wrote their lines at once. The open ones follow at
  // the stop, in the order they were made. No backend address was given, hence the two spaces
  // after the arrow.
  EXPECT_NE(lines[0].find(" 127.0.0.1:3 ->  end=closed "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 127.0.0.1:4 ->  end=dial-failed "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" 127.0.0.1:1 ->  end=stopped sent=3 received=0 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" 127.0.0.1:2 ->  end=client-error "), std::string::npos) << lines[3];
  // One and not two: the concluded record went under its own end although the stop wrote it.
  EXPECT_EQ(counters.connections[static_cast<size_t>(ConnectionEnd::Stopped)].load(), 1u);
  EXPECT_EQ(counters.active.load(), 0);
}

}  // namespace
}  // namespace qm
