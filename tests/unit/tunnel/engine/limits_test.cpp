// Connection limits and time-outs of a tunnel: the limits a plan resolves, the counts shared by
// forked workers, the places taken and given back, a dead worker's share, and when the warning
// of a tunnel at its limit is due.
#include "tunnel/engine/limits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>

#include "support/child.h"
#include "tunnel/engine/plan.h"

namespace qm {
namespace {

constexpr int64_t kSecond = 1000 * 1000 * 1000;

// A plain tunnel, so that the plan builds no TLS context.
Tunnel plainTunnel() {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  return t;
}

TEST(PlanLimits, DefaultsAndValuesAsTheyApply) {
  struct Case {
    std::optional<int32_t> given;
    int32_t handshake, idle, connections;  // as the plan holds them; 0: none
  };
  for (const Case& c : {Case{std::nullopt, 60, 0, 0}, Case{0, 60, 0, 0}, Case{-1, 0, 0, 0}, Case{1, 1, 1, 1},
                        Case{90, 90, 90, 90}}) {
    SCOPED_TRACE(c.given ? std::to_string(*c.given) : "absent");
    Tunnel t = plainTunnel();
    if (c.given) {
      t.Listen.HandshakeTimeout.emplace(*c.given);
      if (*c.given >= 0) {
        t.Listen.IdleTimeout.emplace(*c.given);
        t.Listen.MaxConnections.emplace(*c.given);
      }
    }
    const PlanBuild build = buildPlan(t, Reporter(true));
    ASSERT_FALSE(build.failure);
    EXPECT_EQ(build.plan->handshakeTimeoutSeconds, c.handshake);
    EXPECT_EQ(build.plan->relay.idleTimeoutSeconds, c.idle);
    EXPECT_EQ(build.plan->maxConnections, c.connections);
  }
}

TEST(ConnectionCounts, PlacesUpToTheLimitOverEveryWorker) {
  auto mapped = ConnectionCounts::map(2, 3);
  ASSERT_FALSE(mapped.error) << mapped.error.text();
  const ConnectionCounts& counts = mapped.value;
  ConnectionGate first(counts, 1, 0, 3), second(counts, 1, 2, 3), otherTunnel(counts, 0, 2, 1);
  EXPECT_TRUE(first.reserve());
  EXPECT_TRUE(second.reserve());
  EXPECT_FALSE(first.atLimit());
  EXPECT_TRUE(second.reserve());
  EXPECT_TRUE(first.atLimit());
  EXPECT_FALSE(first.reserve());  // refused, and given back
  EXPECT_FALSE(second.reserve());
  EXPECT_EQ(counts.total(1), 3);
  EXPECT_TRUE(otherTunnel.reserve());  // another tunnel counts apart
  EXPECT_EQ(counts.total(0), 1);
  second.release();
  EXPECT_FALSE(first.atLimit());
  EXPECT_TRUE(first.reserve());
  // The worker with two places dies: they go with it, the others stay.
  counts.forgetWorker(2);
  EXPECT_EQ(counts.total(1), 2);
  EXPECT_EQ(counts.total(0), 0);
  EXPECT_EQ(counts.share(1, 0).load(), 2);
}

TEST(ConnectionCounts, ForkedProcessesShareTheCounts) {
  auto mapped = ConnectionCounts::map(1, 2);
  ASSERT_FALSE(mapped.error);
  const ConnectionCounts& counts = mapped.value;
  ConnectionGate parent(counts, 0, 0, 2);
  ASSERT_TRUE(parent.reserve());
  const auto status = test::runInChild(
      [&counts] {
        ConnectionGate child(counts, 0, 1, 2);
        if (!child.reserve()) return 1;
        return child.reserve() ? 2 : 0;  // the parent's place counts here too
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(counts.total(0), 2);  // the child's place is seen here
  EXPECT_FALSE(parent.reserve());
}

TEST(ConnectionCounts, TheWarningComesOncePerSpellAfterAMinuteBelow) {
  auto mapped = ConnectionCounts::map(2, 1);
  ASSERT_FALSE(mapped.error);
  const ConnectionCounts& counts = mapped.value;
  const int64_t start = 1000 * kSecond;
  EXPECT_TRUE(counts.sawAtLimit(0, start));  // the first time
  EXPECT_FALSE(counts.sawAtLimit(0, start));  // another worker, the same sighting
  // At the limit for five minutes, looked at every 100 ms: still the same spell.
  for (int64_t t = start; t <= start + 300 * kSecond; t += kSecond / 10) EXPECT_FALSE(counts.sawAtLimit(0, t));
  const int64_t last = start + 300 * kSecond;
  EXPECT_FALSE(counts.sawAtLimit(0, last + 59 * kSecond));  // 59 s below it: not again
  EXPECT_TRUE(counts.sawAtLimit(0, last + 59 * kSecond + 60 * kSecond));
  EXPECT_TRUE(counts.sawAtLimit(1, last));  // each tunnel on its own
}

}  // namespace
}  // namespace qm
