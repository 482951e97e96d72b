// A look at the first bytes of a TLS client: the records and the handshake header they carry.
#include "tunnel/tls/clienthello.h"

namespace qm {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;

}  // namespace

HelloVerdict inspectClientHello(std::span<const uint8_t> bytes) {
  // The handshake header may be split over several records; collect its four bytes.
  uint8_t header[kHandshakeHeader];
  size_t have = 0;
  while (have < kHandshakeHeader) {
    if (bytes.size() < kRecordHeader) {
      return bytes.empty() || bytes[0] == kHandshakeRecord ? HelloVerdict::needMore : HelloVerdict::pass;
    }
    if (bytes[0] != kHandshakeRecord) return HelloVerdict::pass;
    const size_t length = (size_t{bytes[3]} << 8) | bytes[4];
    if (length == 0) return HelloVerdict::refuse;
    bytes = bytes.subspan(kRecordHeader);
    size_t i = 0;
    for (; i < length && i < bytes.size() && have < kHandshakeHeader; ++i) header[have++] = bytes[i];
    if (have == kHandshakeHeader) break;
    if (i < length) return HelloVerdict::needMore;  // the record goes on in bytes not yet sent
    bytes = bytes.subspan(length);
  }
  if (header[0] != kClientHelloType) return HelloVerdict::pass;
  const uint32_t size = (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  return size > kMaxClientHello ? HelloVerdict::refuse : HelloVerdict::pass;
}

}  // namespace qm
