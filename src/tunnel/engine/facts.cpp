// What the metrics show of a tunnel that comes from its plan.
#include "tunnel/engine/facts.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/keypair.h"
#include "common/ossl.h"

namespace qm {
namespace {

void addLeaves(const List<CertKeyPair>& pairs, std::string_view side, const std::vector<PairFailure>& skipped,
               std::vector<CertificateExpiry>& into) {
  if (!pairs) return;
  for (size_t i = 0; i < pairs->size(); ++i) {
    const CertKeyPair& pair = (*pairs)[i];
    const bool left = std::any_of(skipped.begin(), skipped.end(), [i](const PairFailure& f) { return f.index == i; });
    if (left) continue;
    // The pair as the context loads it: one that it leaves out is not served.
    const auto decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (decoded.error || !decoded.value.leaf) continue;
    tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(decoded.value.leaf.get()), &when) != 1) continue;
    into.push_back(CertificateExpiry{std::string(side), pair.CertFile, static_cast<int64_t>(::timegm(&when))});
  }
  clearOpensslErrors();
}

}  // namespace

TunnelFacts tunnelFacts(const TunnelPlan& plan) {
  TunnelFacts facts{plan.label, plan.backendAddress, {}, {}, false};
  const std::vector<Backend>& list = plan.backends.list;
  for (size_t b = 1; b < list.size(); ++b) facts.further.push_back(list[b].address);
  facts.fromStates = list.size() > 1 || plan.backends.checkIntervalSeconds > 0;
  addLeaves(plan.tunnel.Listen.Certs, "listen", {}, facts.certificates);
  if (plan.connectTls) addLeaves(plan.tunnel.Connect.Certs, "connect", plan.clientBadPairs, facts.certificates);
  return facts;
}

}  // namespace qm
