// The PROXY protocol header: the version 1 text line, the version 2 binary block and its TLVs.
#include "tunnel/proxy/header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace qm {
namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<unsigned char, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2Fixed = 16;    // signature, version and command, family, length
constexpr size_t kMinV1Line = 15;  // "PROXY UNKNOWN\r\n"
constexpr unsigned char kV2Version = 0x20;
constexpr unsigned char kCommandLocal = 0x0;
constexpr unsigned char kCommandProxy = 0x1;
constexpr unsigned char kTcpOverIpv4 = 0x11;
constexpr unsigned char kTcpOverIpv6 = 0x21;

constexpr unsigned char kTypeAlpn = 0x01;
constexpr unsigned char kTypeAuthority = 0x02;
constexpr unsigned char kTypeSsl = 0x20;
constexpr unsigned char kSubtypeVersion = 0x21;
constexpr unsigned char kSubtypeCommonName = 0x22;
constexpr unsigned char kSubtypeCipher = 0x23;
constexpr unsigned char kClientSsl = 0x01;
constexpr unsigned char kClientCertConn = 0x02;
constexpr unsigned char kClientCertSess = 0x04;
constexpr size_t kSslFixed = 5;  // client flags and the 32-bit verify result

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// ---- Addresses

IpEndpoint unmapped(const IpEndpoint& end) {
  if (end.family != IpFamily::v6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), end.address.begin())) {
    return end;
  }
  IpEndpoint v4{IpFamily::v4, {}, end.port};
  std::copy_n(end.address.begin() + 12, 4, v4.address.begin());
  return v4;
}

IpEndpoint mapped(const IpEndpoint& end) {
  if (end.family == IpFamily::v6) return end;
  IpEndpoint v6{IpFamily::v6, {}, end.port};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), v6.address.begin());
  std::copy_n(end.address.begin(), 4, v6.address.begin() + 12);
  return v6;
}

size_t addressBytes(IpFamily family) { return family == IpFamily::v4 ? 4 : 16; }

std::string ipv6Text(const std::array<uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero groups, the first of equal ones, becomes "::".
  size_t bestStart = 8, bestLength = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text;
  char group[8];
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

void appendBigEndian(std::string& out, uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// ---- Version 2 writing

bool fitsTlv(const std::string& value) {
  return !value.empty() && value.size() <= kMaxProxyTlvValue && value.find('\0') == std::string::npos;
}

void appendTlv(std::string& out, unsigned char type, std::string_view value) {
  out += static_cast<char>(type);
  appendBigEndian(out, static_cast<uint32_t>(value.size()), 2);
  out += value;
}

void appendTlvIfFits(std::string& out, unsigned char type, const std::string& value) {
  if (fitsTlv(value)) appendTlv(out, type, value);
}

std::string sslBlock(const ProxyTls& tls) {
  unsigned char client = kClientSsl;
  if (tls.certOnConnection) client |= kClientCertConn;
  if (tls.certInSession) client |= kClientCertSess;
  std::string block(1, static_cast<char>(client));
  appendBigEndian(block, tls.verified ? 0 : 1, 4);
  appendTlvIfFits(block, kSubtypeVersion, tls.version);
  appendTlvIfFits(block, kSubtypeCommonName, tls.clientCommonName);
  appendTlvIfFits(block, kSubtypeCipher, tls.cipher);
  return block;
}

std::string v2Start(unsigned char command, unsigned char family) {
  std::string out(kV2Signature.begin(), kV2Signature.end());
  out += static_cast<char>(kV2Version | command);
  out += static_cast<char>(family);
  out += std::string(2, '\0');  // the length, set when the rest is written
  return out;
}

void setV2Length(std::string& out) {
  const size_t length = out.size() - kV2Fixed;
  out[14] = static_cast<char>((length >> 8) & 0xff);
  out[15] = static_cast<char>(length & 0xff);
}

// ---- Parsing

ProxyParse needMore(size_t needed) { return ProxyParse{ProxyParse::Status::needMore, needed, {}, {}}; }
ProxyParse invalid(std::string_view reason) { return ProxyParse{ProxyParse::Status::invalid, 0, reason, {}}; }
ProxyParse complete(ProxyHeader header) { return ProxyParse{ProxyParse::Status::complete, 0, {}, std::move(header)}; }

// Whether the bytes begin like `expected`, as far as either goes.
template <class Expected>
bool startsLike(std::span<const unsigned char> bytes, const Expected& expected) {
  const size_t n = std::min(bytes.size(), std::size(expected));
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), std::begin(expected),
                    [](unsigned char a, auto b) { return a == static_cast<unsigned char>(b); });
}

// The reason given when the bytes are not the version expected.
std::string_view notTheVersion(ProxyMode mode, std::span<const unsigned char> bytes) {
  if (mode == ProxyMode::v1 && startsLike(bytes.first(1), kV2Signature)) {
    return "PROXY header: version 2 where version 1 is expected";
  }
  if (mode == ProxyMode::v2 && startsLike(bytes.first(1), kV1Signature)) {
    return "PROXY header: version 1 where version 2 is expected";
  }
  return "PROXY header: not a PROXY protocol header";
}

// A decimal number of at most maxDigits digits, without leading zeros, at most max.
std::optional<uint32_t> decimal(std::string_view text, size_t maxDigits, uint32_t max) {
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Exactly N fields between single spaces, none of them empty.
template <size_t N>
std::optional<std::array<std::string_view, N>> fields(std::string_view text) {
  std::array<std::string_view, N> out;
  for (size_t i = 0; i < N; ++i) {
    const size_t space = text.find(' ');
    if ((space == std::string_view::npos) != (i == N - 1)) return std::nullopt;
    out[i] = text.substr(0, space);
    if (out[i].empty()) return std::nullopt;
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  }
  return out;
}

// Four decimal numbers of 0-255 without leading zeros, between single dots.
bool parseIpv4(std::string_view text, std::array<uint8_t, 16>& address) {
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = text.find('.', at);
    const bool last = i == 3;
    if ((dot == std::string_view::npos) != last) return false;
    const auto value = decimal(text.substr(at, last ? std::string_view::npos : dot - at), 3, 255);
    if (!value) return false;
    address[i] = static_cast<uint8_t>(*value);
    at = dot + 1;
  }
  return true;
}

// Hexadecimal groups with at most one "::"; a dotted IPv4 tail is taken too, since senders
// that print with inet_ntop write mapped addresses that way.
bool parseIpv6(std::string_view text, std::array<uint8_t, 16>& address) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return ::inet_pton(AF_INET6, buffer, address.data()) == 1;
}

ProxyParse parseV1Line(std::string_view line, size_t length) {
  ProxyHeader header{1, ProxyCommand::proxy, std::nullopt, length};
  line.remove_prefix(kV1Signature.size());
  // "UNKNOWN" may be followed by anything up to the line's end, which the receiver ignores.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return complete(header);
  const auto parts = fields<5>(line);
  if (!parts || ((*parts)[0] != "TCP4" && (*parts)[0] != "TCP6")) return invalid("PROXY header: malformed v1 line");
  const auto& [protocol, source, destination, sourcePort, destinationPort] = *parts;
  const IpFamily family = protocol == "TCP4" ? IpFamily::v4 : IpFamily::v6;
  const auto parseAddress = family == IpFamily::v4 ? parseIpv4 : parseIpv6;
  ProxyAddresses addresses{{family, {}, 0}, {family, {}, 0}};
  if (!parseAddress(source, addresses.source.address) || !parseAddress(destination, addresses.destination.address)) {
    return invalid("PROXY header: bad address in v1 line");
  }
  const auto from = decimal(sourcePort, 5, 65535);
  const auto to = decimal(destinationPort, 5, 65535);
  if (!from || !to) return invalid("PROXY header: bad port in v1 line");
  addresses.source.port = static_cast<uint16_t>(*from);
  addresses.destination.port = static_cast<uint16_t>(*to);
  header.addresses = addresses;
  return complete(header);
}

// Whether the bytes after "PROXY " can still begin a protocol the line may name.
bool protocolPossible(std::span<const unsigned char> rest) {
  for (const std::string_view protocol : {"TCP4 ", "TCP6 ", "UNKNOWN"}) {
    if (startsLike(rest, protocol)) return true;
  }
  return false;
}

ProxyParse parseV1(std::span<const unsigned char> bytes, ProxyMode mode) {
  if (!startsLike(bytes, kV1Signature)) return invalid(notTheVersion(mode, bytes));
  const size_t scan = std::min(bytes.size(), kMaxProxyV1Line);
  for (size_t i = 0; i < scan; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\r') {
      if (i + 2 > kMaxProxyV1Line) break;
      if (i + 1 == bytes.size()) return needMore(1);
      if (bytes[i + 1] != '\n') return invalid("PROXY header: malformed v1 line");
      return parseV1Line(std::string_view(reinterpret_cast<const char*>(bytes.data()), i), i + 2);
    }
    // US-ASCII text only: a lone LF or any control byte cannot be in the line.
    if (c < 0x20 || c > 0x7e) return invalid("PROXY header: malformed v1 line");
  }
  if (bytes.size() >= kMaxProxyV1Line) return invalid("PROXY header: v1 line without CRLF in 107 bytes");
  if (bytes.size() > kV1Signature.size() && !protocolPossible(bytes.subspan(kV1Signature.size()))) {
    return invalid("PROXY header: malformed v1 line");
  }
  return needMore(std::max<size_t>(2, kMinV1Line > bytes.size() ? kMinV1Line - bytes.size() : 0));
}

uint32_t bigEndian(std::span<const unsigned char> bytes) {
  uint32_t value = 0;
  for (const unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// The bytes of the address block for a family and protocol whose layout is known: both
// nibbles assigned and neither 0. 0 when the layout is unknown.
size_t addressBlockOf(unsigned char familyAndProtocol) {
  const unsigned family = familyAndProtocol >> 4;
  const unsigned protocol = familyAndProtocol & 0x0f;
  if (protocol == 0) return 0;
  switch (family) {
    case 1:
      return 2 * 4 + 2 * 2;
    case 2:
      return 2 * 16 + 2 * 2;
    case 3:
      return 2 * 108;
    default:
      return 0;
  }
}

// TLVs that exactly fill the bytes; the SSL one holds sub-TLVs after its five fixed bytes.
bool tlvsConsistent(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (bytes.size() < 3) return false;
    const unsigned char type = bytes[0];
    const size_t length = bigEndian(bytes.subspan(1, 2));
    if (bytes.size() - 3 < length) return false;
    const auto value = bytes.subspan(3, length);
    if (type == kTypeSsl && (value.size() < kSslFixed || !tlvsConsistent(value.subspan(kSslFixed)))) return false;
    bytes = bytes.subspan(3 + length);
  }
  return true;
}

ProxyAddresses v2Addresses(std::span<const unsigned char> block, IpFamily family) {
  const size_t size = addressBytes(family);
  ProxyAddresses addresses{{family, {}, 0}, {family, {}, 0}};
  std::copy_n(block.begin(), size, addresses.source.address.begin());
  std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(size), size, addresses.destination.address.begin());
  addresses.source.port = static_cast<uint16_t>(bigEndian(block.subspan(2 * size, 2)));
  addresses.destination.port = static_cast<uint16_t>(bigEndian(block.subspan(2 * size + 2, 2)));
  return addresses;
}

ProxyParse parseV2(std::span<const unsigned char> bytes, ProxyMode mode) {
  if (!startsLike(bytes, kV2Signature)) return invalid(notTheVersion(mode, bytes));
  if (bytes.size() > 12 && (bytes[12] & 0xf0) != kV2Version) return invalid("PROXY header: unsupported v2 version");
  const unsigned char command = bytes.size() > 12 ? bytes[12] & 0x0f : 0;
  if (command != kCommandLocal && command != kCommandProxy) return invalid("PROXY header: unsupported v2 command");
  // LOCAL ignores the family; PROXY needs one that is assigned.
  const unsigned char family = bytes.size() > 13 ? bytes[13] : 0;
  if (command == kCommandProxy && ((family >> 4) > 3 || (family & 0x0f) > 2)) {
    return invalid("PROXY header: unsupported v2 address family");
  }
  if (bytes.size() < kV2Fixed) return needMore(kV2Fixed - bytes.size());

  const size_t total = kV2Fixed + bigEndian(bytes.subspan(14, 2));
  if (total > kMaxProxyV2Header) return invalid("PROXY header: v2 header longer than 2064 bytes");
  const size_t block = command == kCommandProxy ? addressBlockOf(family) : 0;
  if (kV2Fixed + block > total) return invalid("PROXY header: v2 address block too short for its family");
  if (bytes.size() < total) return needMore(total - bytes.size());

  ProxyHeader header{2, command == kCommandProxy ? ProxyCommand::proxy : ProxyCommand::local, std::nullopt, total};
  if (block == 0) return complete(header);  // LOCAL, or a layout unknown: the rest is skipped
  const auto rest = bytes.subspan(kV2Fixed, total - kV2Fixed);
  if (!tlvsConsistent(rest.subspan(block))) return invalid("PROXY header: malformed v2 TLV");
  if (family == kTcpOverIpv4) header.addresses = v2Addresses(rest, IpFamily::v4);
  if (family == kTcpOverIpv6) header.addresses = v2Addresses(rest, IpFamily::v6);
  return complete(header);
}

}  // namespace

ProxyAddresses proxyPair(const IpEndpoint& source, const IpEndpoint& destination) {
  const IpEndpoint from = unmapped(source);
  const IpEndpoint to = unmapped(destination);
  if (from.family == to.family) return {from, to};
  return {mapped(from), mapped(to)};
}

std::string addressText(const IpEndpoint& endpoint) {
  if (endpoint.family == IpFamily::v6) return ipv6Text(endpoint.address);
  char text[16];
  const auto& a = endpoint.address;
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

std::string encodeProxyV1(const ProxyAddresses& addresses) {
  const ProxyAddresses pair = proxyPair(addresses.source, addresses.destination);
  std::string line(kV1Signature);
  line += pair.source.family == IpFamily::v4 ? "TCP4 " : "TCP6 ";
  line += addressText(pair.source) + ' ' + addressText(pair.destination) + ' ';
  line += std::to_string(pair.source.port) + ' ' + std::to_string(pair.destination.port) + "\r\n";
  return line;
}

std::string encodeProxyV2(const ProxyAddresses& addresses, const std::optional<ProxyTls>& tls) {
  const ProxyAddresses pair = proxyPair(addresses.source, addresses.destination);
  const IpFamily family = pair.source.family;
  std::string out = v2Start(kCommandProxy, family == IpFamily::v4 ? kTcpOverIpv4 : kTcpOverIpv6);
  const size_t size = addressBytes(family);
  out.append(reinterpret_cast<const char*>(pair.source.address.data()), size);
  out.append(reinterpret_cast<const char*>(pair.destination.address.data()), size);
  appendBigEndian(out, pair.source.port, 2);
  appendBigEndian(out, pair.destination.port, 2);
  if (tls) {
    appendTlvIfFits(out, kTypeAlpn, tls->alpn);
    appendTlvIfFits(out, kTypeAuthority, tls->serverName);
    appendTlv(out, kTypeSsl, sslBlock(*tls));
  }
  setV2Length(out);
  return out;
}

std::string encodeProxyV2Local() {
  std::string out = v2Start(kCommandLocal, 0x00);
  setV2Length(out);
  return out;
}

std::optional<ProxyMode> proxyModeOf(std::string_view word) {
  if (word == "v1") return ProxyMode::v1;
  if (word == "v2") return ProxyMode::v2;
  if (word == "any") return ProxyMode::any;
  return std::nullopt;
}

ProxyParse parseProxyHeader(std::span<const unsigned char> bytes, ProxyMode mode) {
  if (bytes.empty()) return needMore(mode == ProxyMode::v2 ? kV2Fixed : kMinV1Line);
  // The two signatures differ in their first byte.
  const bool v2 = mode == ProxyMode::v2 || (mode == ProxyMode::any && bytes[0] == kV2Signature[0]);
  return v2 ? parseV2(bytes, mode) : parseV1(bytes, mode);
}

}  // namespace qm
