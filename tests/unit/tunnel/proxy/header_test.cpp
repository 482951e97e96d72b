// The PROXY protocol header: version 1 and 2 headers written byte for byte, headers of both
// versions read (haproxy's own among them), the malformed ones refused with their reason, every
// cut-short header waiting for more, what is written read back; and the read from a socket that
// takes the header's bytes only, however they arrive.
#include "tunnel/proxy/header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "support/eventloop.h"
#include "support/tcppair.h"
#include "tunnel/event/deadlines.h"
#include "tunnel/proxy/read.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Status = ProxyParse::Status;

// Bytes from hexadecimal digits; spaces between them are for the reader.
std::string hex(std::string_view digits) {
  // The input must hold nothing but hexadecimal digits and spaces. Upper and lower case digits
  // both work, because the | 0x20 folds letters to lower case before 'a' is subtracted.
  std::string out;
  // Holds the upper four bits of a byte whose second digit is still to come, and -1 between bytes.
  // For "21" it becomes 2, then the digit 1 completes 2 << 4 | 1 = 0x21 and it goes back to -1.
  int high = -1;
  for (const char c : digits) {
    if (c == ' ') continue;
    const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = value;
    } else {
      out += static_cast<char>(high << 4 | value);
      high = -1;
    }
  }
  // A digit left without its partner would drop out of the result unnoticed, and the test using it
  // would then compare the wrong bytes.
  EXPECT_LT(high, 0) << "odd number of digits in " << digits;
  return out;
}

IpEndpoint v4(const char* address, uint16_t port) {
  // The address bytes start as zero and inet_pton fills only the first four for IPv4, so two
  // endpoints built from the same text compare equal over the whole array.
  IpEndpoint end{IpFamily::v4, {}, port};
  // inet_pton returns 1 only for text it could read, so a mistyped address in a test table is
  // reported here with its text. The address is stored in network byte order; the port stays a
  // plain number.
  EXPECT_EQ(::inet_pton(AF_INET, address, end.address.data()), 1) << address;
  return end;
}

IpEndpoint v6(const char* address, uint16_t port) {
  IpEndpoint end{IpFamily::v6, {}, port};
  EXPECT_EQ(::inet_pton(AF_INET6, address, end.address.data()), 1) << address;
  return end;
}

// The span points into the caller's string, which in these tests is often a temporary that is gone
// by the next statement. The tests therefore rely on the result holding nothing that refers to the
// bytes parsed.
ProxyParse parse(const std::string& bytes, ProxyMode mode) {
  return parseProxyHeader(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), mode);
}

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string show(const IpEndpoint& end) { return addressText(end) + " port " + std::to_string(end.port); }

// The family is spelled out in front, so a failure tells an IPv4 address from an IPv6 one that
// maps it. Only the source's family is looked at; the destination is taken to share it.
std::string show(const std::optional<ProxyAddresses>& addresses) {
  if (!addresses) return "none";
  const char* family = addresses->source.family == IpFamily::v4 ? "v4 " : "v6 ";
  return family + show(addresses->source) + " -> " + show(addresses->destination);
}

const char* modeName(ProxyMode mode) { return mode == ProxyMode::v1 ? "v1" : mode == ProxyMode::v2 ? "v2" : "any"; }

// ---- Writing

TEST(ProxyEncode, VersionOneLines) {
  struct Case {
    const char* name;
    IpEndpoint source, destination;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"IPv4", v4("192.0.2.10", 40000), v4("198.51.100.1", 443), "PROXY TCP4 192.0.2.10 198.51.100.1 40000 443\r\n"},
      {"IPv6", v6("2001:db8::10", 40001), v6("2001:db8::1", 443), "PROXY TCP6 2001:db8::10 2001:db8::1 40001 443\r\n"},
      {"the longest zero run shortened, the first of equal ones", v6("2001:db8:0:0:1:0:0:1", 1),
       v6("0:0:1:2:0:0:0:3", 2), "PROXY TCP6 2001:db8::1:0:0:1 0:0:1:2::3 1 2\r\n"},
      {"a lone zero group kept", v6("2001:db8:0:1:1:1:1:1", 1), v6("::", 2),
       "PROXY TCP6 2001:db8:0:1:1:1:1:1 :: 1 2\r\n"},
      {"the ports' ends", v4("0.0.0.0", 0), v4("255.255.255.255", 65535),
       "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"},
      {"two mapped IPv4 ends of a dual-stack socket", v6("::ffff:127.0.0.1", 50000), v6("::ffff:127.0.0.1", 8443),
       "PROXY TCP4 127.0.0.1 127.0.0.1 50000 8443\r\n"},
      {"mapped beside IPv4", v6("::ffff:192.0.2.10", 1), v4("198.51.100.1", 2),
       "PROXY TCP4 192.0.2.10 198.51.100.1 1 2\r\n"},
      {"IPv4 beside IPv6, in hexadecimal groups", v4("192.0.2.10", 40002), v6("2001:db8::1", 443),
       "PROXY TCP6 ::ffff:c000:20a 2001:db8::1 40002 443\r\n"},
      {"the longest line", v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeProxyV1({c.source, c.destination}), c.line) << c.name;
  }
  // The longest case has to stay last for this check. Its length is 11 for "PROXY TCP6 ", 39 for
  // each address, 5 for each port, 3 separating spaces and 2 for CRLF: 11 + 78 + 10 + 3 + 2 = 104.
  EXPECT_EQ(cases.back().line.size(), 104u);
}

// The client's TLS facts as a usual TLS 1.3 handshake with a client certificate leaves them.
ProxyTls fullTls() {
  // The values are matched to the fields by position, so reordering the string fields of ProxyTls
  // would still compile and would put these into the wrong ones. The tests below copy this and
  // change single fields.
  return ProxyTls{"h2", "example.com", "TLSv1.3", "TLS_AES_128_GCM_SHA256", "client.example", true, true, true};
}

TEST(ProxyEncode, VersionTwoHeaders) {
  const std::string sig = "0d0a0d0a000d0a515549540a";
  const ProxyAddresses ipv4{v4("192.0.2.10", 40005), v4("198.51.100.1", 443)};
  // The source and destination addresses, then the two ports, all in network byte order: 9c45 is
  // 40005 and 01bb is 443.
  const std::string ipv4Block = "c000020a c6336401 9c45 01bb";
  // Each TLV is a type byte, a length of two bytes with the high one first, and the value. Here
  // type 21 has length 0007 and then the seven characters of the text.
  const std::string version = "21 0007 544c5376312e33";                               // "TLSv1.3"
  const std::string cipher = "23 0016 544c535f4145535f3132385f47434d5f534841323536";  // TLS_AES_128_GCM_SHA256
  const std::string commonName = "22 000e 636c69656e742e6578616d706c65";              // client.example

  // With no certificate the expected flags byte is 01, TLS alone, and the verify field is
  // 00000001, since nothing was verified.
  ProxyTls noCert{"", "", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "", false, false, false};
  ProxyTls resumed = fullTls();
  // Only the bit for a certificate sent on this very connection goes away, turning the flags from
  // 07 to 05. The common name is still written, because the session holds the certificate.
  resumed.certOnConnection = false;
  ProxyTls unverified = fullTls();
  // The flags stay 07, since a certificate was presented; the failure shows in the verify field,
  // which changes from 00000000 to 00000001.
  unverified.verified = false;
  ProxyTls oversized = fullTls();
  // One byte more than the longest value written, so the server name is left out. The ALPN below
  // is exactly 255 bytes and is kept, which pins the bound from both sides.
  oversized.serverName = std::string(256, 'a');
  // The explicit length of 11 keeps the NUL and what follows it; without it the string would end
  // at "admin". A name cut at its NUL would pass for another client's name, so the whole value is
  // expected to be absent.
  oversized.clientCommonName = std::string("admin\0.evil", 11);
  oversized.alpn = std::string(255, 'p');

  struct Case {
    const char* name;
    ProxyAddresses addresses;
    std::optional<ProxyTls> tls;
    std::string bytes;
  };
  // The length after the family byte counts everything behind the first 16 bytes. For the full TLS
  // case that is 12 of addresses, 5 of ALPN, 14 of server name and 3 + 57 of the SSL TLV: 91, or
  // 005b. The inner 57 (0039) is 5 fixed bytes plus sub-TLVs of 10, 17 and 25. In the oversized
  // case it is 12 + 258 + 43 = 313, or 0139.
  const std::vector<Case> cases = {
      {"IPv4", ipv4, std::nullopt, sig + "21 11 000c" + ipv4Block},
      {"IPv6",
       {v6("2001:db8::10", 40004), v6("2001:db8::1", 443)},
       std::nullopt,
       sig + "21 21 0024 20010db8000000000000000000000010 20010db8000000000000000000000001 9c44 01bb"},
      {"mapped ends as IPv4",
       {v6("::ffff:192.0.2.10", 40005), v6("::ffff:198.51.100.1", 443)},
       std::nullopt,
       sig + "21 11 000c" + ipv4Block},
      {"IPv4 beside IPv6 as mapped IPv6",
       {v4("192.0.2.10", 1), v6("2001:db8::1", 2)},
       std::nullopt,
       sig + "21 21 0024 00000000000000000000ffffc000020a 20010db8000000000000000000000001 0001 0002"},
      {"TLS with ALPN, server name and a verified client certificate", ipv4, fullTls(),
       sig + "21 11 005b" + ipv4Block + "01 0002 6832" + "02 000b 6578616d706c652e636f6d" + "20 0039 07 00000000" +
           version + commonName + cipher},
      {"TLS without a client certificate", ipv4, noCert,
       sig + "21 11 003c" + ipv4Block + "20 002d 01 00000001" + "21 0007 544c5376312e32" +
           "23 001b 45434448452d5253412d4145533132382d47434d2d534841323536"},
      {"a resumed session's certificate", ipv4, resumed,
       sig + "21 11 005b" + ipv4Block + "01 0002 6832" + "02 000b 6578616d706c652e636f6d" + "20 0039 05 00000000" +
           version + commonName + cipher},
      {"a certificate whose chain failed", ipv4, unverified,
       sig + "21 11 005b" + ipv4Block + "01 0002 6832" + "02 000b 6578616d706c652e636f6d" + "20 0039 07 00000001" +
           version + commonName + cipher},
      {"values too long or holding NUL left out", ipv4, oversized,
       sig + "21 11 0139" + ipv4Block + "01 00ff" + repeated("70", 255) + "20 0028 07 00000000" + version + cipher},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeProxyV2(c.addresses, c.tls), hex(c.bytes)) << c.name;
  }
  // A LOCAL header has no addresses and no TLVs, so it is just the 12 signature bytes and four
  // more, with a length of zero.
  EXPECT_EQ(encodeProxyV2Local(), hex(sig + "20 00 0000"));
}

// ---- Reading

// A header that parses, what follows it in the same bytes, and what it says.
struct Valid {
  const char* name;
  std::string header;
  // Appended to the header before parsing; it must change neither the outcome nor the reported
  // length.
  std::string after;
  // The header must parse the same in each of these modes: the one for its own version and the one
  // that takes either.
  std::vector<ProxyMode> modes;
  int version;
  ProxyCommand command;
  // Empty where the header is valid but gives no TCP endpoints to use, as with UNKNOWN, LOCAL, UDP
  // or a Unix socket.
  std::optional<ProxyAddresses> addresses;
};

const std::vector<ProxyMode> kV1Modes = {ProxyMode::v1, ProxyMode::any};
const std::vector<ProxyMode> kV2Modes = {ProxyMode::v2, ProxyMode::any};

void expectParsed(const Valid& c) {
  for (const ProxyMode mode : c.modes) {
    const ProxyParse got = parse(c.header + c.after, mode);
    // The assertion returns from this helper alone, so a failing case skips its remaining checks
    // and modes while the caller goes on to the next case.
    ASSERT_EQ(got.status, Status::complete) << c.name << " in mode " << modeName(mode) << ": " << got.reason;
    EXPECT_EQ(got.header.version, c.version) << c.name;
    EXPECT_EQ(got.header.command, c.command) << c.name;
    // Compared as text first so that a failure is readable; the next line compares the values
    // themselves.
    EXPECT_EQ(show(got.header.addresses), show(c.addresses)) << c.name;
    EXPECT_EQ(got.header.addresses, c.addresses) << c.name;
    // The length covers the header alone even though more bytes were passed in. A reader uses it
    // to know where the payload starts.
    EXPECT_EQ(got.header.length, c.header.size()) << c.name;
  }
}

// These are digits, not bytes: they must go through hex() together with the rest of the header.
// The twelve bytes spell CR LF CR LF NUL CR LF "QUIT" LF.
const std::string kSig = "0d0a0d0a000d0a515549540a";
constexpr auto kProxy = ProxyCommand::proxy;
constexpr auto kLocal = ProxyCommand::local;

// haproxy's send-proxy-v2 with proxy-v2-options ssl,cert-cn,ssl-cipher,authority after a TLS 1.3
// handshake with ALPN h2, server name "localhost" and a verified certificate of "client.example".
constexpr std::string_view kHaproxyTlsHeader =
    "0d0a0d0a000d0a515549540a 2111 0059 7f000001 7f000001 b396 5271"
    " 01 0002 6832 02 0009 6c6f63616c686f7374"
    " 20 0039 07 00000000 21 0007 544c5376312e33 22 000e 636c69656e742e6578616d706c65"
    " 23 0016 544c535f4145535f3235365f47434d5f534841333834";

// Each header here is also cut at every offset by EveryCutShortHeaderWaitsForMore, so no entry may
// have a shorter prefix that is itself a complete header. ValidHeaders further counts on the
// positions of the two longest headers.
std::vector<Valid> validHeaders() {
  const ProxyAddresses ipv4{v4("192.0.2.10", 40000), v4("198.51.100.1", 443)};
  const ProxyAddresses ipv6{v6("2001:db8::10", 40001), v6("2001:db8::1", 443)};
  const std::string v4Block = "c000020a c6336401 9c40 01bb";
  const std::string ipv4Line = "PROXY TCP4 192.0.2.10 198.51.100.1 40000 443\r\n";
  // This reaches the bound exactly: 14 for "PROXY UNKNOWN ", 78 for the addresses, 10 for the
  // ports, 3 spaces and CRLF make 107 bytes.
  const std::string unknownLongest =
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  // A NOOP TLV that fills the header up to the largest length taken.
  const std::string padding = "04 07f1" + repeated("00", 2033);
  // Reading keeps a mapped address as the IPv6 address it was sent as, while the writer turns a
  // mapped pair into IPv4. UDP and Unix headers are complete and of command PROXY, yet give no
  // addresses. In the nested case the SSL value is 11 bytes (000b): 5 fixed ones and a sub-TLV of
  // 3 + 3.
  return {
      {"v1 TCP4", ipv4Line, "", kV1Modes, 1, kProxy, ipv4},
      {"v1 TCP6, upper case and full groups", "PROXY TCP6 2001:DB8:0000::10 2001:db8::1 40001 443\r\n", "", kV1Modes, 1,
       kProxy, ipv6},
      {"v1 ports 0 and 65535", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "", kV1Modes, 1, kProxy,
       ProxyAddresses{v4("0.0.0.0", 0), v4("255.255.255.255", 65535)}},
      {"v1 mapped addresses with a dotted tail", "PROXY TCP6 ::ffff:127.0.0.1 ::ffff:127.0.0.1 42986 47107\r\n", "",
       kV1Modes, 1, kProxy, ProxyAddresses{v6("::ffff:127.0.0.1", 42986), v6("::ffff:127.0.0.1", 47107)}},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", kV1Modes, 1, kProxy, std::nullopt},
      {"v1 UNKNOWN with whatever follows", "PROXY UNKNOWN whatever\r\n", "", kV1Modes, 1, kProxy, std::nullopt},
      {"v1 the longest line", unknownLongest, "", kV1Modes, 1, kProxy, std::nullopt},
      {"v1 and a ClientHello", ipv4Line, "\x16\x03\x01\x02\x00", kV1Modes, 1, kProxy, ipv4},
      {"v1 and a second line", ipv4Line, "PROXY TCP4 1.1.1.1 2.2.2.2 1 2\r\n", kV1Modes, 1, kProxy, ipv4},
      {"v2 TCP over IPv4", hex(kSig + "21 11 000c" + v4Block), "", kV2Modes, 2, kProxy, ipv4},
      {"v2 TCP over IPv6",
       hex(kSig + "21 21 0024 20010db8000000000000000000000010 20010db8000000000000000000000001 9c41 01bb"), "",
       kV2Modes, 2, kProxy, ipv6},
      {"v2 with TLVs, the SSL one nested",
       hex(kSig + "21 11 001f" + v4Block + "01 0002 6832 20 000b 07 00000000 21 0003 414243"), "", kV2Modes, 2, kProxy,
       ipv4},
      {"v2 and payload", hex(kSig + "21 11 000c" + v4Block), "hello", kV2Modes, 2, kProxy, ipv4},
      {"v2 LOCAL", hex(kSig + "20 00 0000"), "", kV2Modes, 2, kLocal, std::nullopt},
      {"v2 LOCAL ignores its family and block", hex(kSig + "20 ff 0003 ffffff"), "", kV2Modes, 2, kLocal, std::nullopt},
      {"v2 PROXY of family 0", hex(kSig + "21 00 0002 abcd"), "", kV2Modes, 2, kProxy, std::nullopt},
      {"v2 IPv4 of protocol 0", hex(kSig + "21 10 0000"), "", kV2Modes, 2, kProxy, std::nullopt},
      {"v2 UDP keeps the socket's address", hex(kSig + "21 12 000c" + v4Block), "", kV2Modes, 2, kProxy, std::nullopt},
      {"v2 Unix stream keeps the socket's address", hex(kSig + "21 31 00d8" + repeated("aa", 216)), "", kV2Modes, 2,
       kProxy, std::nullopt},
      {"v2 the longest header", hex(kSig + "21 11 0800" + v4Block + padding), "", kV2Modes, 2, kProxy, ipv4},
  };
}

TEST(ProxyParse, ValidHeaders) {
  const std::vector<Valid> cases = validHeaders();
  for (const Valid& c : cases) expectParsed(c);
  // Index 6 is the longest v1 line. An entry added before it in validHeaders() shifts the index
  // and breaks this check.
  EXPECT_EQ(cases[6].header.size(), kMaxProxyV1Line);
  // The last entry's block is 12 address bytes plus a TLV of 3 + 2033, which makes 2048 (0800);
  // with the 16 bytes in front of it the header is 2064 long.
  EXPECT_EQ(cases.back().header.size(), kMaxProxyV2Header);
}

// What haproxy 2.6 sent with send-proxy and send-proxy-v2, before the client's "hello\n":
// IPv4, IPv6, a dual-stack listener's mapped addresses, a TLS listener's facts, a health check.
TEST(ProxyParse, HeadersHaproxySent) {
  const std::string hello = "hello\n";
  // The v1 headers are the text of the line in hexadecimal. In the binary ones the ports are the
  // last four bytes: 84ae is 33966 and b7fe is 47102. The dual-stack entries show mapped addresses
  // arriving under TCP6 and staying IPv6 here.
  const std::vector<Valid> cases = {
      {"send-proxy", hex("50524f58592054435034203132372e302e302e31203132372e302e302e312035363431382034373130310d0a"),
       hello, kV1Modes, 1, kProxy, ProxyAddresses{v4("127.0.0.1", 56418), v4("127.0.0.1", 47101)}},
      {"send-proxy-v2", hex("0d0a0d0a000d0a515549540a2111000c7f0000017f00000184aeb7fe"), hello, kV2Modes, 2, kProxy,
       ProxyAddresses{v4("127.0.0.1", 33966), v4("127.0.0.1", 47102)}},
      {"send-proxy over IPv6", hex("50524f58592054435036203a3a31203a3a312035313037382034373130330d0a"), hello, kV1Modes,
       1, kProxy, ProxyAddresses{v6("::1", 51078), v6("::1", 47103)}},
      {"send-proxy-v2 over IPv6",
       hex("0d0a0d0a000d0a515549540a212100240000000000000000000000000000000100000000000000000000000000000001b91eb800"),
       hello, kV2Modes, 2, kProxy, ProxyAddresses{v6("::1", 47390), v6("::1", 47104)}},
      {"send-proxy on a dual-stack listener",
       hex("50524f58592054435036203a3a666666663a3132372e302e302e31203a3a666666663a3132372e302e302e3120343239383620"
           "34373130370d0a"),
       hello, kV1Modes, 1, kProxy, ProxyAddresses{v6("::ffff:127.0.0.1", 42986), v6("::ffff:127.0.0.1", 47107)}},
      {"send-proxy-v2 on a dual-stack listener",
       hex("0d0a0d0a000d0a515549540a2121002400000000000000000000ffff7f00000100000000000000000000ffff7f000001a046b802"),
       hello, kV2Modes, 2, kProxy, ProxyAddresses{v6("::ffff:127.0.0.1", 41030), v6("::ffff:127.0.0.1", 47106)}},
      {"send-proxy-v2 with proxy-v2-options ssl,cert-cn,ssl-cipher,authority", hex(kHaproxyTlsHeader), hello, kV2Modes,
       2, kProxy, ProxyAddresses{v4("127.0.0.1", 45974), v4("127.0.0.1", 21105)}},
      {"a health check with send-proxy-v2", hex("0d0a0d0a000d0a515549540a20000000"), "", kV2Modes, 2, kLocal,
       std::nullopt},
  };
  for (const Valid& c : cases) expectParsed(c);
}

// The same TLS facts as in haproxy's header, written by us: the same TLVs in the same order.
TEST(ProxyEncode, TlsFactsAsHaproxyWritesThem) {
  const ProxyTls tls{"h2", "localhost", "TLSv1.3", "TLS_AES_256_GCM_SHA384", "client.example", true, true, true};
  // The comparison is byte for byte, so it also pins the order of the TLVs and of the sub-TLVs
  // inside the SSL one, and each length: swapping two of them would fail here though a reader
  // might accept either.
  EXPECT_EQ(encodeProxyV2({v4("127.0.0.1", 45974), v4("127.0.0.1", 21105)}, tls), hex(kHaproxyTlsHeader));
}

TEST(ProxyParse, MalformedHeaders) {
  const std::string v4Block = "c000020a c6336401 9c40 01bb";
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that an input can carry NUL bytes along with its
    // true length.
    std::string bytes;
    ProxyMode mode;
    std::string_view reason;
  };
  // Bytes that cannot begin a header of the expected kind are refused from the first one on,
  // without waiting for a full signature.
  const std::string_view notProxy = "PROXY header: not a PROXY protocol header";
  // The framing is strict: single spaces, the exact number of fields, printable US-ASCII and a CR
  // directly followed by LF. "PROXY TCP5 " is refused before its line ends, since no later byte
  // could make it valid.
  const std::string_view malformed = "PROXY header: malformed v1 line";
  // Addresses have one accepted spelling for IPv4. An octet such as 010 is refused because some
  // readers take it as octal 8 and others as 10, and the two would then disagree on who the client
  // is.
  const std::string_view badAddress = "PROXY header: bad address in v1 line";
  // Ports are plain decimal from 0 to 65535, without sign or leading zero, so 01 and 000001 fail
  // although their value is in range.
  const std::string_view badPort = "PROXY header: bad port in v1 line";
  // The CRLF must lie within the first 107 bytes. With 14 + 92 = 106 bytes before it, the CR is
  // byte 107 and the LF byte 108, which is one too late.
  const std::string_view tooLong = "PROXY header: v1 line without CRLF in 107 bytes";
  // The family and the protocol share one byte, four bits each. 41 has an unknown family and 13 an
  // unknown protocol; both get this reason.
  const std::string_view family = "PROXY header: unsupported v2 address family";
  // The least block is 12 bytes for IPv4, 36 for IPv6 and 216 for Unix, and the cases fall one
  // byte short: 000b is 11, 0023 is 35, 00d7 is 215. UDP over IPv6 is held to this too, even
  // though its addresses are not used.
  const std::string_view shortBlock = "PROXY header: v2 address block too short for its family";
  // A TLV needs three bytes for type and length, and its value must end inside the enclosing
  // block. In the first case 17 bytes (0011) hold 12 of addresses and a TLV that claims 3 bytes
  // where 2 remain. The SSL value needs 5 fixed bytes, and its sub-TLVs obey the same rule within
  // it.
  const std::string_view badTlv = "PROXY header: malformed v2 TLV";
  // Ends in a space, so a case appends just the port fields and the line's end.
  const std::string tcp4 = "PROXY TCP4 192.0.2.10 198.51.100.1 ";
  // Several binary cases stop right after the byte that condemns them, such as signature and "31":
  // the refusal must come then, not after the announced block. The length bound works likewise:
  // 0801 announces 16 + 2049 = 2065 bytes and is refused before any of the block is there. It
  // holds for LOCAL as well, whose block would otherwise be ignored.
  const std::vector<Case> cases = {
      {"an HTTP request", "GET / HTTP/1.1\r\n", ProxyMode::any, notProxy},
      {"a ClientHello", "\x16\x03\x01\x02\x00\x01", ProxyMode::any, notProxy},
      {"a ClientHello's first byte", "\x16", ProxyMode::v1, notProxy},
      {"a ClientHello's first byte, v2", "\x16", ProxyMode::v2, notProxy},
      {"v2 where v1 is expected", hex(kSig + "21 11 000c" + v4Block), ProxyMode::v1,
       "PROXY header: version 2 where version 1 is expected"},
      {"v1 where v2 is expected", "PROXY TCP4 192.0.2.10 198.51.100.1 40000 443\r\n", ProxyMode::v2,
       "PROXY header: version 1 where version 2 is expected"},
      {"lower case", "proxy TCP4", ProxyMode::v1, notProxy},
      {"an unknown protocol, before its line ends", "PROXY TCP5 ", ProxyMode::v1, malformed},
      {"UDP4", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyMode::v1, malformed},
      {"two spaces", "PROXY  TCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyMode::v1, malformed},
      {"a space before CRLF", tcp4 + "1 2 \r\n", ProxyMode::v1, malformed},
      {"a field missing", tcp4 + "1\r\n", ProxyMode::v1, malformed},
      {"a field too many", tcp4 + "1 2 3\r\n", ProxyMode::v1, malformed},
      {"UNKNOWN run into more", "PROXY UNKNOWNX\r\n", ProxyMode::v1, malformed},
      {"a lone LF", tcp4 + "1 2\n", ProxyMode::v1, malformed},
      {"a lone CR", tcp4 + "1 2\rx", ProxyMode::v1, malformed},
      {"a NUL byte", tcp4 + std::string("1\0 2\r\n", 6), ProxyMode::v1, malformed},
      {"a byte above US-ASCII", "PROXY UNKNOWN \xff\r\n", ProxyMode::any, malformed},
      {"a tab", "PROXY TCP4\t1.2.3.4 5.6.7.8 1 2\r\n", ProxyMode::v1, malformed},
      {"an octet over 255", "PROXY TCP4 256.0.2.10 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"a leading zero", "PROXY TCP4 192.0.2.010 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"three octets", "PROXY TCP4 192.0.2 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"five octets", "PROXY TCP4 192.0.2.10.1 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"an empty octet", "PROXY TCP4 192..2.10 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"a sign", "PROXY TCP4 +192.0.2.10 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"IPv6 in TCP4", "PROXY TCP4 2001:db8::1 198.51.100.1 1 2\r\n", ProxyMode::v1, badAddress},
      {"IPv4 in TCP6", "PROXY TCP6 192.0.2.10 2001:db8::1 1 2\r\n", ProxyMode::v1, badAddress},
      {"a zone", "PROXY TCP6 fe80::1%eth0 2001:db8::1 1 2\r\n", ProxyMode::v1, badAddress},
      {"nine groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 2001:db8::1 1 2\r\n", ProxyMode::v1, badAddress},
      {"two double colons", "PROXY TCP6 2001::db8::1 2001:db8::1 1 2\r\n", ProxyMode::v1, badAddress},
      {"a group of five digits", "PROXY TCP6 2001:0db80::1 2001:db8::1 1 2\r\n", ProxyMode::v1, badAddress},
      {"a bad destination", "PROXY TCP4 192.0.2.10 198.51.100 1 2\r\n", ProxyMode::v1, badAddress},
      {"a port over 65535", tcp4 + "65536 443\r\n", ProxyMode::v1, badPort},
      {"a port with a leading zero", tcp4 + "01 443\r\n", ProxyMode::v1, badPort},
      {"a negative port", tcp4 + "-1 443\r\n", ProxyMode::v1, badPort},
      {"a port of six digits", tcp4 + "000001 443\r\n", ProxyMode::v1, badPort},
      {"a hexadecimal port", tcp4 + "1 0x1bb\r\n", ProxyMode::v1, badPort},
      {"107 bytes without CRLF", "PROXY UNKNOWN " + std::string(93, 'f'), ProxyMode::v1, tooLong},
      {"CRLF one byte too late", "PROXY UNKNOWN " + std::string(92, 'f') + "\r\n", ProxyMode::any, tooLong},
      {"a wrong signature byte", hex("0d0a0d0a010d0a515549540a2111000c" + v4Block), ProxyMode::v2, notProxy},
      {"version 1 in binary", hex(kSig + "11 11 000c" + v4Block), ProxyMode::v2,
       "PROXY header: unsupported v2 version"},
      {"version 3", hex(kSig + "31"), ProxyMode::any, "PROXY header: unsupported v2 version"},
      {"command 2", hex(kSig + "22 11 000c" + v4Block), ProxyMode::v2, "PROXY header: unsupported v2 command"},
      {"command 15", hex(kSig + "2f"), ProxyMode::v2, "PROXY header: unsupported v2 command"},
      {"family 4", hex(kSig + "21 41"), ProxyMode::v2, family},
      {"protocol 3", hex(kSig + "21 13 000c" + v4Block), ProxyMode::v2, family},
      {"IPv4 in 11 bytes", hex(kSig + "21 11 000b c000020a c6336401 9c40 01"), ProxyMode::v2, shortBlock},
      {"IPv6 in the bytes of IPv4", hex(kSig + "21 21 000c" + v4Block), ProxyMode::v2, shortBlock},
      {"UDP over IPv6 short", hex(kSig + "21 22 0023"), ProxyMode::v2, shortBlock},
      {"Unix in 215 bytes", hex(kSig + "21 31 00d7"), ProxyMode::v2, shortBlock},
      {"longer than the bound", hex(kSig + "21 11 0801"), ProxyMode::v2,
       "PROXY header: v2 header longer than 2064 bytes"},
      {"the largest length", hex(kSig + "20 00 ffff"), ProxyMode::any,
       "PROXY header: v2 header longer than 2064 bytes"},
      {"a TLV past the end", hex(kSig + "21 11 0011" + v4Block + "04 0003 0000"), ProxyMode::v2, badTlv},
      {"bytes too few for a TLV", hex(kSig + "21 11 000e" + v4Block + "0400"), ProxyMode::v2, badTlv},
      {"an SSL TLV shorter than its fixed bytes", hex(kSig + "21 11 0013" + v4Block + "20 0004 01000000"), ProxyMode::v2,
       badTlv},
      {"an SSL sub-TLV past the end", hex(kSig + "21 11 0017" + v4Block + "20 0008 01 00000000 21 0005"), ProxyMode::v2,
       badTlv},
  };
  for (const Case& c : cases) {
    const ProxyParse got = parse(c.bytes, c.mode);
    EXPECT_EQ(got.status, Status::invalid) << c.name;
    // Comparing the reason too catches an input that is refused, but by a different check than the
    // one its case is for.
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

// Every header cut short waits for more, and never asks for more than is really missing, so a
// reader that takes the bytes it was shown never takes what follows the header.
TEST(ProxyParse, EveryCutShortHeaderWaitsForMore) {
  for (const Valid& c : validHeaders()) {
    const std::string& header = c.header;
    for (const ProxyMode mode : c.modes) {
      // Starts at 0, so empty input must wait as well, and stops one byte short of the complete
      // header.
      for (size_t cut = 0; cut < header.size(); ++cut) {
        const ProxyParse got = parse(header.substr(0, cut), mode);
        ASSERT_EQ(got.status, Status::needMore) << c.name << " cut at " << cut << ": " << got.reason;
        // Asking for zero bytes would leave a reader with nothing to wait for and no way forward.
        EXPECT_GE(got.needed, 1u) << c.name << " cut at " << cut;
        // For "PROXY UNKNOWN\r\n", 15 bytes long, a cut after the CR at 14 allows an answer of
        // exactly 1. With no bytes at all, the answer in either-version mode may not exceed 15
        // either, since this line is shorter than the 16 bytes a v2 header starts with.
        EXPECT_LE(cut + got.needed, header.size()) << c.name << " cut at " << cut;
      }
    }
  }
}

TEST(ProxyParse, WhatWeWriteReadsBack) {
  const std::vector<std::pair<IpEndpoint, IpEndpoint>> pairs = {
      {v4("192.0.2.10", 40000), v4("198.51.100.1", 443)},
      {v6("2001:db8::10", 0), v6("2001:db8::1", 65535)},
      {v6("::ffff:127.0.0.1", 50000), v6("::ffff:127.0.0.1", 8443)},
      {v4("192.0.2.10", 1), v6("2001:db8::1", 2)},
      {v6("::ffff:192.0.2.10", 1), v6("::1", 2)},
      {v6("::", 1), v6("1::", 2)},
  };
  ProxyTls noCert = fullTls();
  noCert.clientCommonName.clear();
  // All three flags go together with the name, so this header describes a client that gave no
  // certificate.
  noCert.certOnConnection = noCert.certInSession = noCert.verified = false;
  for (const auto& [source, destination] : pairs) {
    const ProxyAddresses expected = proxyPair(source, destination);
    EXPECT_EQ(expected.source.family, expected.destination.family);
    const std::vector<std::pair<std::string, std::vector<ProxyMode>>> written = {
        {encodeProxyV1({source, destination}), kV1Modes},
        {encodeProxyV2({source, destination}, std::nullopt), kV2Modes},
        {encodeProxyV2({source, destination}, fullTls()), kV2Modes},
        {encodeProxyV2({source, destination}, noCert), kV2Modes},
    };
    for (const auto& [bytes, modes] : written) {
      for (const ProxyMode mode : modes) {
        // The text behind the header makes the length check below mean something: the parser has
        // to find the end by itself.
        const ProxyParse got = parse(bytes + "payload", mode);
        ASSERT_EQ(got.status, Status::complete) << show(expected) << ": " << got.reason;
        EXPECT_EQ(got.header.length, bytes.size()) << show(expected);
        EXPECT_EQ(show(got.header.addresses), show(expected));
      }
    }
  }
  EXPECT_EQ(parse(encodeProxyV2Local(), ProxyMode::v2).header.command, ProxyCommand::local);
}

// ---- The read from a socket

constexpr auto kBound = 10s;

// The rig reads from the first socket and the test writes to the second.
std::pair<UniqueFd, UniqueFd> tcpPair() { return test::loopbackPair(kBound); }

// The reader on an epoll loop of its own, run on the test's thread; the peer's end is the
// test's to write to.
class ReadRig {
 public:
  explicit ReadRig(ProxyMode mode) {
    auto [ours, peer] = tcpPair();
    // The number is kept before ownership moves to socket_ two lines down. It lets the test look
    // into the socket itself, and is valid as long as socket_ keeps the descriptor open.
    fd_ = ours.get();
    peer_ = std::move(peer);
    EXPECT_FALSE(socket_.assign(std::move(ours)));
    // The coroutine refers to this object's socket_ and result_, so the rig has to stay where it
    // is while the read is pending.
    event::spawn(*loop_, read(mode));
  }

  // Runs until the read has returned or the bound has passed; true if it returned.
  bool runToEnd() {
    // The loop runs in slices of 10 ms, so a finished read is noticed soon, and one that hangs
    // fails the test after kBound instead of blocking it. A steady clock keeps changes of the
    // system time out of this.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!result_ && std::chrono::steady_clock::now() < until) loop_->runFor(10ms);
    return result_.has_value();
  }
  void runFor(std::chrono::milliseconds time) { loop_->runFor(time); }

  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. A partial send counts as a failure.
    return ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // What is left in our socket after the read: `want` bytes, each wait bounded, and then
  // whatever else is there already.
  std::string rest(size_t want) {
    // To be called after the read has ended, since it takes bytes from the same socket and would
    // otherwise compete with the reader.
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      pollfd entry{fd_, POLLIN, 0};
      // Waits up to two seconds for each batch; a timeout ends the loop and the caller sees a
      // short string rather than a hang.
      if (::poll(&entry, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // One more look without waiting. Bytes beyond those wanted end up in the result and make the
    // caller's comparison fail; with none there, recv returns -1 and nothing is added.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  const std::optional<ProxyRead>& result() const { return result_; }
  // Not const, so that a test can reset it and thereby close the peer's end.
  UniqueFd& peer() { return peer_; }
  int fd() const { return fd_; }
  DeadlineWheel& wheel() { return wheel_; }

 private:
  // result_ is set once the read has finished, with a header or an error, so an empty one means
  // the reader is still waiting.
  event::Task<void> read(ProxyMode mode) { result_ = co_await readProxyHeader(socket_, mode); }

  // A clock that stands still: deadlines on the wheel expire when a test calls expireUpTo and not
  // through the passing of real time.
  static int64_t fixedTicks() { return 1000; }

  // Declared before socket_, which is built on it. Members are destroyed in reverse order, so the
  // loop also outlives the descriptor.
  std::unique_ptr<event::Loop> loop_ = test::epollLoop();
  event::Descriptor socket_{*loop_};
  int fd_ = -1;
  UniqueFd peer_;
  DeadlineWheel wheel_{fixedTicks};
  std::optional<ProxyRead> result_;
};

// Splits bytes into pieces at the given offsets.
std::vector<std::string> piecesOf(const std::string& bytes, const std::vector<size_t>& cuts) {
  // The cuts must ascend and stay within the bytes, for each piece runs from the previous cut to
  // the next. A cut at 7 gives the bytes 0 to 6 and then the rest; no cuts give everything as one
  // piece.
  std::vector<std::string> pieces;
  size_t at = 0;
  for (const size_t cut : cuts) {
    pieces.push_back(bytes.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(bytes.substr(at));
  return pieces;
}

std::vector<size_t> everyByte(size_t count) {
  std::vector<size_t> cuts;
  // Yields 1 to count - 1. Called with the header's size plus one, it also cuts right behind the
  // header: a 46-byte line gets the cuts 1 to 46, so 46 single bytes are sent and the payload
  // follows as one piece.
  for (size_t i = 1; i < count; ++i) cuts.push_back(i);
  return cuts;
}

// However the header and what follows it arrive, the read returns the header and leaves
// every later byte in the socket.
TEST(ProxyRead, TakesTheHeaderAndLeavesTheRest) {
  const std::string v1 = encodeProxyV1({v4("192.0.2.10", 40000), v4("198.51.100.1", 443)});
  const std::string v2 = encodeProxyV2({v6("2001:db8::10", 40001), v6("2001:db8::1", 443)}, fullTls());
  const std::string hello = "\x16\x03\x01\x00\x05hello";
  struct Case {
    const char* name;
    ProxyMode mode;
    std::string header;
    std::vector<size_t> cuts;  // where the bytes are sent apart, header and what follows as one
  };
  // The cuts aim at the points where a reader could take too much or too little: inside the line's
  // CRLF, inside and right after the 16 bytes that hold a v2 header's length, in its address
  // block, and exactly between header and payload.
  const std::vector<Case> cases = {
      {"v1 and a ClientHello in one segment", ProxyMode::v1, v1, {}},
      {"v2 and a ClientHello in one segment", ProxyMode::v2, v2, {}},
      {"v1 a byte at a time", ProxyMode::v1, v1, everyByte(v1.size() + 1)},
      {"v2 a byte at a time", ProxyMode::any, v2, everyByte(v2.size() + 1)},
      {"v1 cut before its CR, the rest with the payload", ProxyMode::any, v1, {v1.size() - 2}},
      {"v1 cut between CR and LF", ProxyMode::v1, v1, {v1.size() - 1}},
      {"v2 cut in its first 16 bytes", ProxyMode::v2, v2, {7}},
      {"v2 cut after its first 16 bytes", ProxyMode::any, v2, {16, 40}},
      {"the header, then the payload apart", ProxyMode::v2, v2, {v2.size()}},
  };
  for (const Case& c : cases) {
    ReadRig rig(c.mode);
    const std::string bytes = c.header + hello;
    // The peer sends from its own thread while the loop runs on this one, so pieces arrive during
    // the reader's waits. A failed assertion in the lambda ends just the sending.
    std::thread peer([&] {
      for (const std::string& piece : piecesOf(bytes, c.cuts)) {
        ASSERT_TRUE(rig.send(piece)) << c.name;
        if (!c.cuts.empty()) std::this_thread::sleep_for(2ms);  // apart, not joined by the stack
      }
    });
    const bool returned = rig.runToEnd();
    // Joined before the assertion on the next line, which returns from the test when it fails:
    // destroying a thread that is still joinable would terminate the program.
    peer.join();
    ASSERT_TRUE(returned) << c.name;
    const ProxyRead& read = *rig.result();
    ASSERT_FALSE(read.error) << c.name << ": " << read.error.text();
    EXPECT_EQ(read.value.length, c.header.size()) << c.name;
    ASSERT_TRUE(read.value.addresses) << c.name;
    // The payload must come out whole and with nothing before or after it, which shows that the
    // reader took the header's bytes and no others from the socket.
    EXPECT_EQ(rig.rest(hello.size()), hello) << c.name;
  }
}

// A header followed by nothing leaves nothing to read: not even the read's own look at it.
TEST(ProxyRead, AHeaderAloneLeavesNothing) {
  ReadRig rig(ProxyMode::v2);
  ASSERT_TRUE(rig.send(encodeProxyV2Local()));
  ASSERT_TRUE(rig.runToEnd());
  ASSERT_FALSE(rig.result()->error) << rig.result()->error.text();
  EXPECT_EQ(rig.result()->value.command, ProxyCommand::local);
  char byte;
  // -1 with EAGAIN means an open connection with an empty buffer. A 0 would mean the peer had
  // closed, and a 1 that some of the header was left behind.
  EXPECT_EQ(::recv(rig.fd(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

double threadCpuSeconds() {
  // RUSAGE_THREAD counts the calling thread alone. The rig's loop runs on the test's thread, so
  // the difference of two calls is what the reader used, in user and system time together.
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// While the start of a header waits in the socket for the rest, the reader sleeps: bytes it looked
// at and left there would make every wait return at once.
TEST(ProxyRead, WaitsForTheRestWithoutSpinning) {
  ReadRig rig(ProxyMode::any);
  ASSERT_TRUE(rig.send("PROXY TCP4 192.0.2.10 "));
  const double before = threadCpuSeconds();
  // The 300 ms are elapsed time. A sleeping reader spends almost none of it on the CPU, while a
  // spinning one would use close to 0.3 seconds; the limit of 0.1 lies between with room for a
  // slow machine.
  rig.runFor(300ms);
  const double spent = threadCpuSeconds() - before;
  EXPECT_FALSE(rig.result());
  EXPECT_LT(spent, 0.1) << "the reader spun while it waited";
  // Completes the line and adds payload in the same send, to show that the reader wakes after its
  // long wait and still stops at the header's end.
  ASSERT_TRUE(rig.send("198.51.100.1 40000 443\r\nafter"));
  ASSERT_TRUE(rig.runToEnd());
  ASSERT_FALSE(rig.result()->error) << rig.result()->error.text();
  EXPECT_EQ(rig.rest(5), "after");
}

TEST(ProxyRead, FailuresEndTheRead) {
  const std::string closed = "PROXY header: connection closed before the header";
  struct Case {
    const char* name;
    std::string sent;
    // Where this is false the connection stays open, so the read has to fail on the bytes alone
    // and not because the stream ended.
    bool closeAfter;
    std::string error;
  };
  // The cut v2 header keeps 20 bytes: the 16 that announce a 12-byte block and the source address,
  // so it ends within the block. A close gives the same error wherever it falls in the header.
  const std::vector<Case> cases = {
      {"closed before a byte", "", true, closed},
      {"closed in the v1 signature", "PROX", true, closed},
      {"closed before the CRLF", "PROXY TCP4 192.0.2.10 198.51.100.1 40000 443", true, closed},
      {"closed in the v2 addresses", encodeProxyV2({v4("192.0.2.10", 1), v4("198.51.100.1", 2)}, {}).substr(0, 20),
       true, closed},
      {"a ClientHello where a header belongs, at once", "\x16\x03\x01", false,
       "PROXY header: not a PROXY protocol header"},
      {"a bad line", "PROXY TCP4 192.0.2.10 198.51.100.1 40000 99999\r\n", false, "PROXY header: bad port in v1 line"},
  };
  for (const Case& c : cases) {
    ReadRig rig(ProxyMode::any);
    if (!c.sent.empty()) {
      ASSERT_TRUE(rig.send(c.sent)) << c.name;
    }
    // Data sent before the close is still delivered first, so the reader sees the partial header
    // and then the end of the stream.
    if (c.closeAfter) rig.peer().reset();
    ASSERT_TRUE(rig.runToEnd()) << c.name;
    EXPECT_EQ(rig.result()->error.text(), c.error) << c.name;
  }
}

// The caller's deadline, as the listener arms it, shuts the socket down; the wait ends and the
// read fails.
TEST(ProxyRead, TheCallersDeadlineEndsTheWait) {
  ReadRig rig(ProxyMode::v1);
  // The deadline gets this variable's address, so it is declared first and thus outlives the
  // deadline.
  int fd = rig.fd();
  Deadline deadline(
      rig.wheel(), [](void* context) { ::shutdown(*static_cast<int*>(context), SHUT_RDWR); }, &fd);
  // Five ticks on a wheel whose clock stands still, so the deadline cannot expire during the 50 ms
  // of waiting below.
  deadline.arm(5);
  ASSERT_TRUE(rig.send("PROXY TCP4 "));
  rig.runFor(50ms);
  // The reader must still be waiting here; otherwise the end of the read could not be put down to
  // the deadline.
  ASSERT_FALSE(rig.result());
  // Six ticks from the frozen time is past the five it was armed for, so the callback runs inside
  // this call and shuts the socket down in both directions. That wakes the waiting reader, which
  // the loop then runs to its end.
  rig.wheel().expireUpTo(rig.wheel().now() + 6);
  ASSERT_TRUE(deadline.expired());
  ASSERT_TRUE(rig.runToEnd());
  // Checks that there is an error but not which one.
  EXPECT_TRUE(rig.result()->error);
}

}  // namespace
}  // namespace qm
