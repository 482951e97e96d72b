// Backends of a tunnel: the list a plan holds, the order a connection dials them in for each
// balance, down and up marks with and without health checks, open counts over workers and
// processes, and a dead worker's counts.
#include "tunnel/upstream/backends.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "tunnel/engine/plan.h"

namespace qm {
namespace {

// Times are passed to BackendStates as nanoseconds in an int64_t, so the tests can move the clock
// by arithmetic and need not sleep.
constexpr int64_t kSecond = 1000 * 1000 * 1000;
constexpr int64_t kStart = 5000 * kSecond;  // any time after boot

using Order = std::vector<size_t>;

// "family address port" of a numeric backend, "" for a name.
std::string numericText(const Backend& backend) {
  // Without a numeric address there is nothing to print: the backend is a name to look up, or it
  // is unusable.
  if (!backend.numeric) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr_storage& storage = backend.numeric->storage;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    // The stored size has to be that of the IPv4 structure, not of the larger sockaddr_storage
    // that holds it. A wrong size yields a text that no case expects.
    if (backend.numeric->size != sizeof v4) return "bad size";
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return "4 " + std::string(text) + " " + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
  // The family is read through the generic storage first, since the IPv6 fields mean something
  // only for AF_INET6.
  if (storage.ss_family != AF_INET6 || backend.numeric->size != sizeof v6) return "bad family or size";
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  // inet_ntop prints no zone, so the scope is added by hand. For "fe80::1%lo" this gives "6
  // fe80::1 80 scope 1".
  return "6 " + std::string(text) + " " + std::to_string(ntohs(v6.sin6_port)) + " scope " +
         std::to_string(v6.sin6_scope_id);
}

TEST(BackendPlan, EachAddressIsParsedOnceAsADialWould) {
  struct Case {
    std::string addr;
    int32_t port;
    // If both numeric and unusable are empty, the backend is a name that is left to be looked up
    // at dial time.
    std::string host, address, numeric, unusable;
  };
  const Case cases[] = {
      {"127.0.0.1", 80, "127.0.0.1", "127.0.0.1:80", "4 127.0.0.1 80", ""},
      {"::1", 8443, "::1", "[::1]:8443", "6 ::1 8443 scope 0", ""},
      {"fe80::1%lo", 80, "fe80::1%lo", "[fe80::1%lo]:80", "6 fe80::1 80 scope 1", ""},
      {"backend.example", 8080, "backend.example", "backend.example:8080", "", ""},
      {"", 80, "", ":80", "", ""},  // this machine, looked up as "localhost"
      {"127.0.0.1", 70000, "127.0.0.1", "127.0.0.1:70000", "", "address 127.0.0.1:70000: invalid port"},
      {"[::1]", 80, "[::1]", "[[::1]]:80", "", "address [[::1]]:80: unexpected bracket in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + std::to_string(c.port));
    TCPConnect connect;
    connect.Addr = c.addr;
    connect.Port = c.port;
    // Only an address and a port are set, so the plan holds the connect side alone, and even an
    // invalid one stays in the list with its error.
    const BackendPlan plan = planBackends(connect);
    ASSERT_EQ(plan.list.size(), 1u);
    const Backend& backend = plan.list[0];
    EXPECT_EQ(backend.host, c.host);
    EXPECT_EQ(backend.address, c.address);
    EXPECT_EQ(numericText(backend), c.numeric);
    EXPECT_EQ(backend.unusable.text(), c.unusable);
    // The port is compared only for usable backends; for one like 70000 the error text is what
    // counts.
    if (c.unusable.empty()) {
      EXPECT_EQ(backend.port, c.port);
    }
  }
}

// Goes through buildPlan with a whole tunnel, so it also shows that the plan's backendAddress and
// the first backend's address agree.
TEST(BackendPlan, ConnectSideFirstThenFurtherBackendsWithBalanceAndChecks) {
  struct Case {
    std::optional<std::string> balance;
    // An absent interval and an interval of 0 both mean no health checks.
    std::optional<int32_t> interval;
    int32_t timeout;
    Balance expectedBalance;
    int32_t expectedInterval, expectedCheckTimeout;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, Balance::failover, 0, 0},
      {"", 0, 5, Balance::failover, 0, 0},
      {"failover", 5, 0, Balance::failover, 5, 5},               // no dial time-out: the interval
      {"round-robin", 60, 0, Balance::roundRobin, 60, 10},       // ... up to ten seconds
      {"least-connections", 60, 3, Balance::leastConnections, 60, 3},  // the dial's time-out
      {"round-robin", 2, 30, Balance::roundRobin, 2, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.balance.value_or("absent") + " " + std::to_string(c.interval.value_or(-1)) + " " +
                 std::to_string(c.timeout));
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 8443;
    t.Connect.Addr = "10.0.0.1";
    t.Connect.Port = 80;
    t.Connect.Timeout = c.timeout;
    t.Connect.Backends.emplace(std::vector<BackendAddress>{{"10.0.0.2", 81}, {"db.internal", 82}});
    if (c.balance) t.Connect.Balance.emplace(*c.balance);
    if (c.interval) t.Connect.CheckInterval.emplace(*c.interval);
    const PlanBuild build = buildPlan(t, Reporter(true));
    ASSERT_FALSE(build.failure);
    const BackendPlan& plan = build.plan->backends;
    ASSERT_EQ(plan.list.size(), 3u);
    EXPECT_EQ(plan.list[0].address, build.plan->backendAddress);
    EXPECT_EQ(plan.list[0].address, "10.0.0.1:80");
    EXPECT_EQ(plan.list[1].address, "10.0.0.2:81");
    EXPECT_EQ(plan.list[2].address, "db.internal:82");
    EXPECT_EQ(plan.balance, c.expectedBalance);
    EXPECT_EQ(plan.checkIntervalSeconds, c.expectedInterval);
    // Without checks the time-out is 0, even with a dial time-out of 5. With checks a dial
    // time-out wins, though it may exceed the interval (30 against 2). Otherwise it is the
    // interval capped at ten: 5 gives 5, 60 gives 10.
    EXPECT_EQ(plan.checkTimeoutSeconds, c.expectedCheckTimeout);
    const BackendLayout layout = layoutOf(plan);
    EXPECT_EQ(layout.backends, 3u);
    // The layout says whether a tunnel is checked, and that decides how a down mark ends: by time
    // or by a passing check.
    EXPECT_EQ(layout.checked, c.expectedInterval > 0);
  }
}

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function with a result does not allow.
BackendStates mapOrFail(const std::vector<BackendLayout>& tunnels, size_t workers) {
  auto mapped = BackendStates::map(tunnels, workers);
  EXPECT_FALSE(mapped.error) << mapped.error.text();
  EXPECT_TRUE(mapped.value.mapped());
  return std::move(mapped.value);
}

const char* balanceName(Balance balance) {
  switch (balance) {
    case Balance::failover: return "failover";
    case Balance::roundRobin: return "round-robin";
    case Balance::leastConnections: return "least-connections";
  }
  // Reached only by a value outside the enumerators; without it the function could end without
  // returning.
  return "?";
}

// For each case the marks and counts are set first, then the dials run in sequence on the same
// states. Down backends move to the end instead of being left out, so each order names every
// backend once.
TEST(BackendOrder, EachBalanceUpOnesFirstThenDownOnes) {
  struct Case {
    const char* what;
    Balance balance;
    size_t backends;
    std::set<size_t> down;
    // Left empty, it means that no backend has an open connection. The two numbers are added up
    // for the balance: {0, 3}, {2, 0}, {1, 1} make 3, 2 and 2.
    std::vector<std::pair<int32_t, int32_t>> open;  // per backend: worker 0's and worker 1's
    std::vector<Order> calls;                       // the order of each dial in turn
  };
  const Case cases[] = {
      {"one backend", Balance::roundRobin, 1, {}, {}, {{0}, {0}}},
      {"all up", Balance::failover, 3, {}, {}, {{0, 1, 2}, {0, 1, 2}}},
      {"first down", Balance::failover, 3, {0}, {}, {{1, 2, 0}, {1, 2, 0}}},
      {"two down", Balance::failover, 3, {0, 1}, {}, {{2, 0, 1}}},
      {"all down: every one, in order", Balance::failover, 3, {0, 1, 2}, {}, {{0, 1, 2}}},
      {"all up", Balance::roundRobin, 3, {}, {}, {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}}},
      // Turned over the two that are up, so each takes half.
      {"middle down", Balance::roundRobin, 3, {1}, {}, {{0, 2, 1}, {2, 0, 1}, {0, 2, 1}}},
      {"all down: every one, turned", Balance::roundRobin, 3, {0, 1, 2}, {}, {{0, 1, 2}, {1, 2, 0}}},
      {"fewest first", Balance::leastConnections, 3, {}, {{1, 1}, {0, 0}, {0, 1}}, {{1, 2, 0}, {1, 2, 0}}},
      {"counts of both workers", Balance::leastConnections, 3, {}, {{0, 3}, {2, 0}, {1, 1}}, {{1, 2, 0}}},
      // Equal counts take turns.
      {"ties", Balance::leastConnections, 3, {}, {{1, 0}, {0, 1}, {0, 0}}, {{2, 0, 1}, {2, 1, 0}, {2, 0, 1}}},
      {"fewest is down", Balance::leastConnections, 3, {0}, {{0, 0}, {4, 1}, {2, 1}}, {{2, 1, 0}}},
      {"all down: fewest first", Balance::leastConnections, 3, {0, 1, 2}, {{2, 0}, {1, 0}, {0, 0}}, {{2, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(balanceName(c.balance)) + ", " + c.what);
    // The tunnel under test sits between two others, which must not move.
    BackendStates states = mapOrFail({{2, false}, {c.backends, false}, {2, false}}, 2);
    // Marked one second before the dials below, well within the ten seconds that a mark lasts in a
    // tunnel without checks.
    for (size_t b : c.down) states.markDown(1, b, kStart);
    for (size_t b = 0; b < c.open.size(); ++b) {
      for (int32_t i = 0; i < c.open[b].first; ++i) states.connectionOpened(1, b, 0);
      for (int32_t i = 0; i < c.open[b].second; ++i) states.connectionOpened(1, b, 1);
    }
    // The dials share one cursor, so their sequence matters. In the "ties" case the totals are 1,
    // 1 and 0: backend 2 leads both times, and backends 0 and 1 swap places behind it.
    for (size_t call = 0; call < c.calls.size(); ++call) {
      EXPECT_EQ(states.dialOrder(1, c.balance, kStart + kSecond), c.calls[call]) << "dial " << call;
    }
    // The first turn of this tunnel still starts at backend 0, whatever turns the middle tunnel
    // has taken.
    EXPECT_EQ(states.dialOrder(0, Balance::roundRobin, kStart), (Order{0, 1}));
    EXPECT_EQ(states.dialOrder(2, Balance::failover, kStart), (Order{0, 1}));
    EXPECT_EQ(states.openConnections(0, 0) + states.openConnections(2, 1), 0);
  }
}

// Default-constructed states answer without a block: the order is empty and a backend counts as
// up. Mapping an empty list of tunnels is no error but leaves nothing mapped, so mapped() has to
// be asked as well as the error.
TEST(BackendOrder, NoBlockNoOrder) {
  const BackendStates none;
  EXPECT_FALSE(none.mapped());
  EXPECT_TRUE(none.dialOrder(0, Balance::failover, kStart).empty());
  EXPECT_TRUE(none.isUp(0, 0, kStart));
  auto empty = BackendStates::map({}, 4);
  EXPECT_FALSE(empty.error);
  EXPECT_FALSE(empty.value.mapped());
}

TEST(BackendStates, DownForTenSecondsWithoutChecksUntilACheckWithThem) {
  // Tunnel 0 has no health checks and tunnel 1 has them, so both ways of coming back run on one
  // block.
  BackendStates states = mapOrFail({{2, false}, {2, true}}, 1);
  const int64_t tenSeconds = std::chrono::nanoseconds(BackendStates::kDownFor).count();
  EXPECT_EQ(tenSeconds, 10 * kSecond);

  // Without checks: the time brings it back, and a failure while down starts the ten seconds anew.
  states.markDown(0, 0, kStart);
  EXPECT_FALSE(states.isUp(0, 0, kStart));
  EXPECT_TRUE(states.isUp(0, 1, kStart));
  // The limit is exact: one nanosecond before the ten seconds are over the backend is still down,
  // and at ten seconds it is up.
  EXPECT_EQ(states.dialOrder(0, Balance::failover, kStart + tenSeconds - 1), (Order{1, 0}));
  EXPECT_EQ(states.dialOrder(0, Balance::failover, kStart + tenSeconds), (Order{0, 1}));
  states.markDown(0, 0, kStart + 15 * kSecond);
  // Counted from the mark at 15 seconds the backend would be back at 25. That it is down at 29 and
  // up at 30 shows that the second mark replaced the first.
  states.markDown(0, 0, kStart + 20 * kSecond);
  EXPECT_FALSE(states.isUp(0, 0, kStart + 29 * kSecond));
  EXPECT_TRUE(states.isUp(0, 0, kStart + 30 * kSecond));
  states.markDown(0, 0, kStart + 40 * kSecond);
  // Ends the mark at once, at the very time it was set.
  states.markUp(0, 0);
  EXPECT_TRUE(states.isUp(0, 0, kStart + 40 * kSecond));
  EXPECT_FALSE(states.lastCheck(0, 0).checked);  // marks are no checks

  // With checks: down until one passes, however long that takes.
  EXPECT_FALSE(states.lastCheck(1, 0).checked);
  states.markDown(1, 0, kStart);
  EXPECT_FALSE(states.isUp(1, 0, kStart + 3600 * kSecond));
  EXPECT_TRUE(states.isUp(1, 1, kStart));  // its neighbour, and the tunnel before, unmoved
  EXPECT_TRUE(states.isUp(0, 1, kStart));
  // Recording a pass stores the result with its time and also lifts the down mark; no markUp call
  // is needed.
  states.recordCheck(1, 0, true, kStart + 7 * kSecond);
  EXPECT_TRUE(states.isUp(1, 0, kStart + 7 * kSecond));
  CheckResult last = states.lastCheck(1, 0);
  EXPECT_TRUE(last.checked && last.passed);
  EXPECT_EQ(last.at, kStart + 7 * kSecond);
  // Backend 1 was never marked, so the failed check alone takes it down, and it stays so an hour
  // later.
  states.recordCheck(1, 1, false, kStart + 8 * kSecond);
  EXPECT_FALSE(states.isUp(1, 1, kStart + 3600 * kSecond));
  last = states.lastCheck(1, 1);
  EXPECT_TRUE(last.checked);
  EXPECT_FALSE(last.passed);
  EXPECT_EQ(last.at, kStart + 8 * kSecond);
  // The result agrees for dialling: backend 0 is up after its passed check and leads, backend 1
  // follows as the down one.
  EXPECT_EQ(states.dialOrder(1, Balance::roundRobin, kStart + 9 * kSecond), (Order{0, 1}));
}

// Counts are kept for each worker and backend, and openConnections adds up the workers. That is
// what lets one worker's share be dropped without touching the others.
TEST(BackendStates, OpenCountsOverWorkersAndADeadWorkersForgotten) {
  BackendStates states = mapOrFail({{2, false}, {3, false}}, 3);
  states.connectionOpened(1, 2, 0);
  states.connectionOpened(1, 2, 2);
  states.connectionOpened(1, 2, 2);
  states.connectionOpened(0, 0, 2);
  states.connectionOpened(1, 0, 1);
  states.connectionOpened(1, 0, 1);
  // A close has to name the worker that did the opening, since it lowers that worker's own count:
  // two opened and one closed leave one.
  states.connectionClosed(1, 0, 1);
  EXPECT_EQ(states.openConnections(1, 2), 3);
  EXPECT_EQ(states.openConnections(1, 0), 1);
  EXPECT_EQ(states.openConnections(1, 1), 0);
  EXPECT_EQ(states.openConnections(0, 0), 1);
  // Worker 2 dies with three connections on two tunnels; the others' stay.
  states.forgetWorker(2);
  // Three less the two of worker 2 leaves the one that worker 0 opened.
  EXPECT_EQ(states.openConnections(1, 2), 1);
  EXPECT_EQ(states.openConnections(0, 0), 0);
  EXPECT_EQ(states.openConnections(1, 0), 1);
  // Workers are numbered 0 to 2 here, so 3 is just past the end and has to leave the counts as
  // they are.
  states.forgetWorker(3);  // no such worker
  EXPECT_EQ(states.openConnections(1, 2) + states.openConnections(1, 0), 2);
  // Its replacement counts from nothing.
  states.connectionOpened(1, 1, 2);
  // Each backend now has one open connection, from workers 1, 2 and 0 in turn. With equal counts
  // the first turn gives plain list order.
  EXPECT_EQ(states.dialOrder(1, Balance::leastConnections, kStart), (Order{0, 1, 2}));
}

// The cursor, the marks and the counts are the block's, not the process's: a forked worker
// takes the next turn, and what it marks and opens the other sees.
TEST(BackendStates, ForkedWorkersShareTurnsMarksAndCounts) {
  // Mapped before the fork, so that parent and child work on the same block.
  BackendStates states = mapOrFail({{3, false}}, 2);
  EXPECT_EQ(states.dialOrder(0, Balance::roundRobin, kStart), (Order{0, 1, 2}));
  EXPECT_EQ(states.dialOrder(0, Balance::roundRobin, kStart), (Order{1, 2, 0}));
  const auto status = test::runInChild(
      [&states] {
        // The parent took turns 0 and 1, so the child gets turn 2, which starts at backend 2. A
        // cursor copied by the fork would show the parent's next dial repeating this turn.
        if (states.dialOrder(0, Balance::roundRobin, kStart) != Order{2, 0, 1}) return 1;
        states.markDown(0, 0, kStart);
        // Opened as worker 1 and never closed. The counts outlive the child, since nothing here
        // calls forgetWorker for it.
        states.connectionOpened(0, 1, 1);
        states.connectionOpened(0, 1, 1);
        return 0;
      },
      std::chrono::seconds(10));
  // The exit code means something only after a normal exit, so a missing status or a death by
  // signal stops the test here.
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(states.isUp(0, 0, kStart + kSecond));
  EXPECT_EQ(states.openConnections(0, 1), 2);
  // Turn 3 over the two up (1 and 2), the down one last.
  EXPECT_EQ(states.dialOrder(0, Balance::roundRobin, kStart + kSecond), (Order{2, 1, 0}));
  // The totals are 0, 2 and 0. Backend 0 goes last in spite of having none open, because it is
  // down; of the two that are up, 2 has fewer than 1.
  EXPECT_EQ(states.dialOrder(0, Balance::leastConnections, kStart + kSecond), (Order{2, 1, 0}));
}

}  // namespace
}  // namespace qm
