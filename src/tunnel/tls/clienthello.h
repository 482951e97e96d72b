// A look at the first bytes of a TLS client before the library reads them: a ClientHello that
// announces more than the library should ever buffer for a stranger is refused up front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm {

// Real ClientHellos stay under 8 KiB, post-quantum key shares included.
inline constexpr uint32_t kMaxClientHello = 32 * 1024;

// Bytes that always hold the handshake header, even when a client splits it over records of
// one byte each (four records of a five-byte header and one byte).
inline constexpr size_t kClientHelloPeek = 24;

enum class HelloVerdict {
  needMore,  // not yet enough bytes to judge
  pass,      // a ClientHello within the limit, or something for the library to judge
  refuse,    // a ClientHello over the limit, or an empty handshake record, which no client sends
};

// Judges the bytes a client has sent so far (from its first byte on).
HelloVerdict inspectClientHello(std::span<const uint8_t> bytes);

}  // namespace qm
