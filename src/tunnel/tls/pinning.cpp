// Peer certificate pinning against the PEM blocks of a side's loaded CA texts.
#include "tunnel/tls/pinning.h"

#include "common/pem.h"

namespace qm {
namespace {

bool pinnedIn(std::string_view peer, std::string_view text) {
  for (PemDecoded d = pemDecode(text); d.block; d = pemDecode(d.rest)) {
    if (d.block->bytes == peer) return true;
  }
  return false;
}

}  // namespace

Error checkPeerPin(const std::vector<std::string_view>& peerCerts, const std::vector<CertItem>& pins,
                   std::string_view failureText) {
  if (!peerCerts.empty()) {
    for (const CertItem& item : pins) {
      if (pinnedIn(peerCerts.front(), item.CertPem)) return {};
    }
  }
  return Error::fromText(std::string(failureText));
}

}  // namespace qm
