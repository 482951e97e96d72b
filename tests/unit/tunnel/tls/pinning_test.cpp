// Peer pinning against the PEM blocks of a side's CA texts.
#include <gtest/gtest.h>

#include "common/pem.h"
#include "support/tlsfixtures.h"
#include "tunnel/tls/pinning.h"

namespace qm {
namespace {

using test::fixture;

// Takes the bytes out of the block that pemDecode returns and dereferences it unchecked, so the
// text passed in must hold a readable PEM block.
std::string derOf(const std::string& pemText) { return pemDecode(pemText).block->bytes; }

// Each case hands checkPeerPin a peer chain in DER and pins as PEM text. The match is on decoded
// bytes, so block order, text between blocks, the item's name and the block type make no
// difference.
TEST(CheckPeerPin, ComparesThePeersOwnCertificateWithEveryBlock) {
  const std::string ca = fixture("ca.pem"), server = fixture("server-ec.pem"), client = fixture("client-ec.pem");
  const std::string serverDer = derOf(server), clientDer = derOf(client);
  std::string flipped = serverDer;
  // Flips the lowest bit of the middle byte. The length stays the same, so only a comparison of
  // the contents can turn this certificate down.
  flipped[flipped.size() / 2] ^= 0x01;
  // Same DER bytes as the client certificate, but under another label and with a header line.
  const std::string asOtherType = pemEncode({"SOMETHING ELSE", {{"Note", "x"}}, clientDer});

  struct Case {
    const char* name;
    std::vector<std::string_view> peer;
    std::vector<CertItem> pins;
    bool accepted;
  } cases[] = {
      {"second of several certificates", {serverDer}, {{"bundle.pem", ca + server + client}}, true},
      {"third of several certificates", {clientDer}, {{"bundle.pem", ca + server + client}}, true},
      {"key block before the certificate", {serverDer}, {{"both.pem", fixture("server-ec.key") + server}}, true},
      {"comments between blocks", {serverDer}, {{"c.pem", "# the CA\n" + ca + "\nissued 2024:\n# server\n" + server}}, true},
      {"match in a later item", {serverDer}, {{"ca.pem", ca}, {"", ""}, {"server.pem", server}}, true},
      {"a block of any type", {clientDer}, {{"odd.pem", asOtherType}}, true},
      {"one byte differs", {flipped}, {{"server.pem", server}}, false},
      {"only the peer's own certificate counts", {derOf(fixture("other.pem")), serverDer}, {{"s.pem", server}}, false},
      {"no peer certificate", {}, {{"server.pem", server}}, false},
      {"empty pin set", {serverDer}, {}, false},
      {"text without blocks", {serverDer}, {{"junk.pem", "not pem at all\n"}}, false},
  };
  for (const auto& c : cases) {
    Error err = checkPeerPin(c.peer, c.pins, kServerPinFailure);
    // An accepted peer gives an empty error text. A refused one gives the text chosen by the
    // kServerPinFailure argument.
    EXPECT_EQ(err.text(), c.accepted ? "" : "Failed to verify server certificate") << c.name;
  }
  // With neither a peer certificate nor pins the check still fails, and the third argument alone
  // turns the wording from server to client.
  EXPECT_EQ(checkPeerPin({}, {}, kClientPinFailure).text(), "Failed to verify client certificate");
}

}  // namespace
}  // namespace qm
