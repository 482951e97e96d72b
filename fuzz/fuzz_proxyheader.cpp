// Fuzz target: the PROXY protocol header parser. The first byte picks the mode, the rest is what
// a client sent. A verdict keeps its promises (a complete header within its version's bound and
// judged the same without the bytes after it, a cut-short one waiting for no more than is
// missing), the mode "any" agrees with the version it found, and addresses that parse are
// written again by both encoders, with TLS facts taken from the input, and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_input.h"
#include "tunnel/proxy/header.h"

namespace {

using qm::ProxyMode;
using qm::ProxyParse;
using Status = ProxyParse::Status;

ProxyParse parse(std::span<const unsigned char> bytes, ProxyMode mode) { return qm::parseProxyHeader(bytes, mode); }

ProxyParse parse(const std::string& bytes, ProxyMode mode) {
  return parse(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), mode);
}

bool sameHeader(const qm::ProxyHeader& a, const qm::ProxyHeader& b) {
  return a.version == b.version && a.command == b.command && a.addresses == b.addresses && a.length == b.length;
}

void checkCutShort(std::span<const unsigned char> header, ProxyMode mode, size_t cut) {
  const ProxyParse got = parse(header.first(cut), mode);
  if (got.status != Status::needMore || got.needed == 0 || cut + got.needed > header.size()) std::abort();
}

void checkComplete(std::span<const unsigned char> bytes, ProxyMode mode, const qm::ProxyHeader& header) {
  if (header.length > bytes.size()) std::abort();
  if (header.version == 1 && (header.length < 15 || header.length > qm::kMaxProxyV1Line)) std::abort();
  if (header.version == 2 && (header.length < 16 || header.length > qm::kMaxProxyV2Header)) std::abort();
  if ((mode == ProxyMode::v1 && header.version != 1) || (mode == ProxyMode::v2 && header.version != 2)) std::abort();
  if (header.addresses && header.addresses->source.family != header.addresses->destination.family) std::abort();

  const auto exact = bytes.first(header.length);
  const ProxyParse alone = parse(exact, mode);
  if (alone.status != Status::complete || !sameHeader(alone.header, header)) std::abort();
  // Every cut of a short header; of a long one, around its first 16 bytes and a few more.
  if (header.length <= qm::kMaxProxyV1Line) {
    for (size_t cut = 0; cut < header.length; ++cut) checkCutShort(exact, mode, cut);
  } else {
    for (const size_t cut : {size_t{0}, size_t{15}, size_t{16}, header.length / 2, header.length - 1}) {
      checkCutShort(exact, mode, cut);
    }
  }

  if (mode == ProxyMode::any) {
    const ProxyParse own = parse(exact, header.version == 1 ? ProxyMode::v1 : ProxyMode::v2);
    if (own.status != Status::complete || !sameHeader(own.header, header)) std::abort();
  }
}

// TLS facts from the input's own bytes, of any length and content.
qm::ProxyTls tlsFrom(const uint8_t* data, size_t size) {
  const auto parts = qm::fuzz::splitInput(data, size, 6);
  const bool flag = size > 0 && (data[0] & 1) != 0;
  return qm::ProxyTls{parts[0], parts[1], parts[2], parts[3], parts[4], flag, !flag, parts[5].empty()};
}

void checkRoundTrip(const qm::ProxyAddresses& addresses, const uint8_t* data, size_t size) {
  const qm::ProxyAddresses expected = qm::proxyPair(addresses.source, addresses.destination);
  const std::string v1 = qm::encodeProxyV1(addresses);
  const std::string v2 = qm::encodeProxyV2(addresses, std::nullopt);
  const std::string v2Tls = qm::encodeProxyV2(addresses, tlsFrom(data, size));
  for (const auto& [bytes, mode] : {std::pair{v1, ProxyMode::v1}, {v2, ProxyMode::v2}, {v2Tls, ProxyMode::v2}}) {
    if (bytes.size() > (mode == ProxyMode::v1 ? qm::kMaxProxyV1Line : qm::kMaxProxyV2Header)) std::abort();
    const ProxyParse got = parse(bytes, ProxyMode::any);
    if (got.status != Status::complete || got.header.length != bytes.size()) std::abort();
    if (!got.header.addresses || *got.header.addresses != expected) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ProxyMode mode = data[0] % 3 == 0 ? ProxyMode::v1 : data[0] % 3 == 1 ? ProxyMode::v2 : ProxyMode::any;
  const std::span<const unsigned char> bytes(data + 1, size - 1);
  const ProxyParse got = parse(bytes, mode);
  switch (got.status) {
    case Status::invalid:
      if (!got.reason.starts_with("PROXY header: ")) std::abort();
      break;
    case Status::needMore: {
      const size_t bound = mode == ProxyMode::v1 ? qm::kMaxProxyV1Line : qm::kMaxProxyV2Header;
      if (got.needed == 0 || bytes.size() + got.needed > bound) std::abort();
      break;
    }
    case Status::complete:
      checkComplete(bytes, mode, got.header);
      if (got.header.addresses) {
        const auto after = bytes.subspan(got.header.length);
        checkRoundTrip(*got.header.addresses, after.data(), after.size());
      }
      break;
  }
  return 0;
}
