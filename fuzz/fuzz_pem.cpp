// Fuzz target: the PEM scan of the pin check. The input is a peer certificate (DER) and a CA
// text, NUL-separated; a block written back by pemEncode must decode to itself, and a CA text
// followed by the peer's own block must always pin the peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pem.h"
#include "fuzz_input.h"
#include "tunnel/tls/pinning.h"

namespace {

void checkReencoding(const qm::PemBlock& block) {
  // Header lines and the type line cannot hold line breaks once decoded; others are not written.
  const qm::PemDecoded again = qm::pemDecode(qm::pemEncode(block));
  if (!again.block) std::abort();
  if (again.block->type != block.type || again.block->bytes != block.bytes) std::abort();
  if (again.block->headers.size() != block.headers.size()) std::abort();
  if (!again.rest.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = qm::fuzz::splitInput(data, size, 2);
  const std::string& peer = parts[0];
  const std::string& caText = parts[1];

  size_t blocks = 0;
  for (qm::PemDecoded d = qm::pemDecode(caText); d.block; d = qm::pemDecode(d.rest)) {
    if (d.rest.size() >= caText.size()) std::abort();  // the scan always moves on
    checkReencoding(*d.block);
    if (++blocks > caText.size()) std::abort();
  }

  const std::vector<std::string_view> peerCerts{peer};
  (void)qm::checkPeerPin(peerCerts, {{"ca.pem", caText}}, qm::kClientPinFailure);
  if (!qm::checkPeerPin({}, {{"ca.pem", caText}}, qm::kServerPinFailure)) std::abort();

  qm::PemBlock own{"CERTIFICATE", {}, peer};
  const std::vector<qm::CertItem> pins{{"a.pem", caText}, {"b.pem", caText + "\n" + qm::pemEncode(own)}};
  if (qm::checkPeerPin(peerCerts, pins, qm::kClientPinFailure)) std::abort();
  return 0;
}
