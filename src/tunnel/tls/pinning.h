// Peer certificate pinning: the peer's own certificate must stand in one of the side's CA texts.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/model.h"

namespace qm {

inline constexpr std::string_view kClientPinFailure = "Failed to verify client certificate";
inline constexpr std::string_view kServerPinFailure = "Failed to verify server certificate";

// Accepts when the first of peerCerts (DER, in the order the peer sent them) equals, byte for
// byte, a PEM block of any type in any item of pins; otherwise, and without peer certificates,
// refuses with failureText.
Error checkPeerPin(const std::vector<std::string_view>& peerCerts, const std::vector<CertItem>& pins,
                   std::string_view failureText);

}  // namespace qm
