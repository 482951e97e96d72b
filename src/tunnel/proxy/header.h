// The PROXY protocol header that a load balancer puts before a connection's first byte to tell
// the client's address: writing one (versions 1 and 2) and reading one from the bytes received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

enum class IpFamily : uint8_t { v4, v6 };

// One end of a TCP connection; an IPv4 address takes the first four bytes.
struct IpEndpoint {
  IpFamily family = IpFamily::v4;
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  bool operator==(const IpEndpoint&) const = default;
};

// The two ends a header names: where the client came from and where it connected to. A header
// names both in one family; see proxyPair.
struct ProxyAddresses {
  IpEndpoint source;
  IpEndpoint destination;

  bool operator==(const ProxyAddresses&) const = default;
};

// The pair in one family. Two IPv4 ends, mapped (::ffff:a.b.c.d, as a dual-stack socket shows
// them) or not, are IPv4: the backend then sees the address its IPv4 rules and logs know. An
// IPv4 end beside a real IPv6 one becomes its mapped IPv6 form, so mixed families still make a
// valid header.
ProxyAddresses proxyPair(const IpEndpoint& source, const IpEndpoint& destination);

// The address as text: dotted decimal, or groups of hexadecimal digits with the longest run of
// zero groups written "::" and no dotted tail, the form a version 1 line must use.
std::string addressText(const IpEndpoint& endpoint);

// What the listen side's TLS handshake settled, for a version 2 header.
struct ProxyTls {
  std::string alpn;               // the protocol negotiated; empty: none
  std::string serverName;         // the name the client asked for; empty: none
  std::string version;            // "TLSv1.3"
  std::string cipher;             // "TLS_AES_128_GCM_SHA256"
  std::string clientCommonName;   // of the client's certificate; empty: none or no name
  bool certOnConnection = false;  // the client sent a certificate in this handshake
  bool certInSession = false;     // the session holds a client certificate (also when resumed)
  bool verified = false;          // a client certificate was presented and its chain verified
};

// Values longer than this, or holding a NUL byte, are left out of a version 2 header rather than
// cut: a cut or C-string-read name would name someone else. TLS limits names and protocols to
// this length anyway, so the largest header we write stays within kMaxProxyV2Header.
inline constexpr size_t kMaxProxyTlvValue = 255;

// "PROXY TCP4 src dst sport dport\r\n", or TCP6; at most 104 bytes.
std::string encodeProxyV1(const ProxyAddresses& addresses);

// The binary header of the PROXY command over TCP, with the TLS facts when the listen side
// speaks TLS: ALPN, authority (the server name) and the SSL block with version, client
// certificate common name and cipher.
std::string encodeProxyV2(const ProxyAddresses& addresses, const std::optional<ProxyTls>& tls);

// The binary header of the LOCAL command (a connection of our own, such as a health check).
std::string encodeProxyV2Local();

// Which headers a listen side takes ("v1", "v2", "any"; "" means no header is read at all).
enum class ProxyMode : uint8_t { v1, v2, any };

// The words of the "proxy-protocol" key; nullopt for "" and for words that are none of them.
std::optional<ProxyMode> proxyModeOf(std::string_view word);

// A version 1 line ends within this many bytes, CRLF included.
inline constexpr size_t kMaxProxyV1Line = 107;
// A version 2 header is its 16 bytes and the length they announce, here at most 2048: the
// largest address block (two Unix paths) is 216 bytes, and what senders add after it (ALPN,
// authority, the TLS facts, a unique id of at most 128 bytes, a checksum) stays well under
// 1 KiB. Anything longer is refused before it is held for a client that has proved nothing.
inline constexpr size_t kMaxProxyV2Header = 16 + 2048;

enum class ProxyCommand : uint8_t {
  local,  // version 2 LOCAL: the sender's own connection, such as a health check
  proxy,  // relayed on behalf of a client (every version 1 line)
};

struct ProxyHeader {
  int version = 0;  // 1 or 2
  ProxyCommand command = ProxyCommand::local;
  // The client's ends when the header names a TCP connection; otherwise (LOCAL, "UNKNOWN",
  // family or protocol 0, a datagram or a Unix family) the socket's own addresses stay.
  std::optional<ProxyAddresses> addresses;
  size_t length = 0;  // bytes of the header, all taken from the stream
};

struct ProxyParse {
  enum class Status : uint8_t { needMore, invalid, complete };
  Status status = Status::needMore;
  size_t needed = 0;        // needMore: at least this many bytes more
  std::string_view reason;  // invalid: "PROXY header: ..." for the log
  ProxyHeader header;       // complete
};

// Judges the bytes received so far, from the connection's first byte on. needMore also promises
// that the header, if it turns out valid, goes on past every byte given, so a reader may take
// them from the stream; bytes after a complete header are not looked at.
ProxyParse parseProxyHeader(std::span<const unsigned char> bytes, ProxyMode mode);

}  // namespace qm
