// The look at a TLS client's first bytes: ClientHellos within and over the limit, whole or split
// over records, bytes not yet enough to judge, and bytes that are no ClientHello.
#include "tunnel/tls/clienthello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(uint8_t type, const Bytes& payload, size_t announced) {
  Bytes out{type, 3, 1, static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced & 0xff)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes record(const Bytes& payload) { return record(22, payload, payload.size()); }

// A handshake header: type, then a 24-bit length.
Bytes header(uint8_t type, uint32_t length) {
  return {type, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The header over four records of one byte each.
Bytes splitHeader(uint32_t length) {
  const Bytes h = header(1, length);
  return join({record({h[0]}), record({h[1]}), record({h[2]}), record({h[3]})});
}

struct Case {
  const char* name;
  Bytes bytes;
  HelloVerdict verdict;
};

TEST(InspectClientHello, Verdicts) {
  Bytes body(40, 0x42);
  Bytes splitShort = splitHeader(40000);
  splitShort.pop_back();
  const std::vector<Case> cases = {
      {"nothing yet", {}, HelloVerdict::needMore},
      {"part of the record header", {22, 3, 1}, HelloVerdict::needMore},
      {"the record header only", record(22, {}, 512), HelloVerdict::needMore},
      {"part of the handshake header", record(22, {1, 0}, 512), HelloVerdict::needMore},
      {"a usual ClientHello", join({record(22, header(1, 508), 512), body}), HelloVerdict::pass},
      {"exactly the limit", record(22, header(1, kMaxClientHello), 16384), HelloVerdict::pass},
      {"one byte over the limit", record(22, header(1, kMaxClientHello + 1), 16384), HelloVerdict::refuse},
      {"40000 bytes announced", join({record(22, header(1, 40000), 16384), body}), HelloVerdict::refuse},
      {"the largest length", record(22, header(1, 0xffffff), 16384), HelloVerdict::refuse},
      {"over the limit in one-byte records", splitHeader(40000), HelloVerdict::refuse},
      {"within it in one-byte records", splitHeader(600), HelloVerdict::pass},
      {"one-byte records, the last not yet whole", splitShort, HelloVerdict::needMore},
      {"an empty handshake record first", join({record({}), record(22, header(1, 40000), 16384)}),
       HelloVerdict::refuse},
      {"another handshake message", record(22, header(2, 40000), 16384), HelloVerdict::pass},
      {"an alert record", record(21, {2, 40}, 2), HelloVerdict::pass},
      {"plain text", {'G', 'E', 'T', ' ', '/'}, HelloVerdict::pass},
      {"one byte of plain text", {'G'}, HelloVerdict::pass},
      {"an SSL 2 hello", {0x80, 0x2e, 0x01, 0x03, 0x01}, HelloVerdict::pass},
      {"a second record that is no handshake", join({record({1}), record(23, {0, 0, 0}, 3)}), HelloVerdict::pass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inspectClientHello(c.bytes), c.verdict) << c.name;
  }
  // Every verdict is reached within the bytes that a look takes.
  EXPECT_LE(splitHeader(40000).size(), kClientHelloPeek);
}

}  // namespace
}  // namespace qm
