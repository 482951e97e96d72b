// The facts the metrics show of a tunnel, taken from its plan: the leaf certificates of the
// pairs that load, on either side.
#include "tunnel/engine/facts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/redirect.h"
#include "support/scratch.h"
#include "support/tlsfixtures.h"
#include "tunnel/engine/plan.h"

namespace qm {
namespace {

// notAfter as the openssl command prints it, in Unix seconds.
int64_t notAfterByOpenssl(const std::string& file, const test::ScratchDir& dir) {
  const std::string out = dir / "enddate";
  EXPECT_EQ(test::runShell("openssl x509 -noout -enddate -in '" + file + "' > '" + out + "'"), 0);
  const std::string line = test::readFile(out);
  tm when{};
  // notAfter=Jan  1 00:00:00 2027 GMT
  EXPECT_NE(::strptime(line.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &when), nullptr) << line;
  return static_cast<int64_t>(::timegm(&when));
}

CertKeyPair pairOf(const std::string& cert, const std::string& key) {
  return {test::fixturePath(cert), test::fixturePath(key), test::fixture(cert), test::fixture(key), ""};
}

TEST(MetricsFacts, TheLeafOfEveryPairThatLoadsOnEitherSide) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Listen.Certs = std::vector<CertKeyPair>{pairOf("chain.pem", "leaf.key"), pairOf("server-rsa.pem", "server-ec.key")};
  t.Connect.Addr = "backend.test";
  t.Connect.Port = 443;
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = std::vector<CertKeyPair>{pairOf("client-ec.pem", "client-ec.key")};
  test::ScratchDir dir;
  PlanBuild build;
  {
    const test::Redirect quiet({.err = true});  // the pair whose key does not fit is reported
    build = buildPlan(t, Reporter(true));
  }
  ASSERT_FALSE(build.failure);
  ASSERT_FALSE(build.unusable) << build.unusable.text();
  const TunnelFacts f = tunnelFacts(*build.plan);
  EXPECT_EQ(f.label, "<127.0.0.1:8443 -> backend.test:443>");
  EXPECT_EQ(f.backend, "backend.test:443");
  ASSERT_EQ(f.certificates.size(), 2u);
  // The chain file's first certificate is the leaf; the mismatched pair is not served.
  EXPECT_EQ(f.certificates[0].side, "listen");
  EXPECT_EQ(f.certificates[0].file, test::fixturePath("chain.pem"));
  EXPECT_EQ(f.certificates[0].notAfter, notAfterByOpenssl(test::fixturePath("leaf.pem"), dir));
  EXPECT_EQ(f.certificates[1].side, "connect");
  EXPECT_EQ(f.certificates[1].file, test::fixturePath("client-ec.pem"));
  EXPECT_EQ(f.certificates[1].notAfter, notAfterByOpenssl(test::fixturePath("client-ec.pem"), dir));

  // A plain connect side holds no certificate of its own, whatever the list says.
  t.Connect.ConnectTLS = false;
  const test::Redirect quiet({.err = true});
  PlanBuild plain = buildPlan(t, Reporter(true));
  EXPECT_EQ(tunnelFacts(*plain.plan).certificates.size(), 1u);
}

}  // namespace
}  // namespace qm
