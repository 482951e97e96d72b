// The metrics' values and their text: the daemon's sums over its workers' counters, what it
// keeps of workers that have ended, and the Prometheus text format (version 0.0.4).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tunnel/observe/counters.h"

namespace qm {

class BackendStates;

// The version banner's data: "1.1" and the build number as text.
struct BuildInfo {
  std::string version;
  std::string build;
};

// A loaded leaf certificate's end of validity.
struct CertificateExpiry {
  std::string side;      // "listen" or "connect"
  std::string file;      // the certificate file's name as loaded
  int64_t notAfter = 0;  // Unix seconds
};

// What the metrics show of one tunnel of a set of workers, fixed when the set is made.
struct TunnelFacts {
  std::string label;
  std::string backend;  // address:port as dialled: the first backend
  std::vector<CertificateExpiry> certificates;
  std::vector<std::string> further;  // the further backends' address:port, in order
  // Further backends or health checks: the shared backend states say which are up. Else the
  // latest dial does, as the one backend has nothing else to bring it back.
  bool fromStates = false;
};

// A set of workers' counters as the daemon reads them: the region with the facts of its
// tunnels, in the region's tunnel order.
struct LiveCounters {
  const StatsRegion* stats = nullptr;
  const std::vector<TunnelFacts>* tunnels = nullptr;
  const BackendStates* backends = nullptr;  // the set's backend states, in the same tunnel order
};

struct BackendStatus {
  std::string address;
  bool up = true;
};

// One tunnel as shown. A tunnel that no running set of workers serves any more (a reload took
// it out) shows only its counters, which never go back.
struct TunnelMetrics {
  std::string label;
  CounterTotals totals;
  bool live = false;  // its gauges are shown
  std::vector<BackendStatus> backends;
  std::vector<CertificateExpiry> certificates;
};

struct MetricsSnapshot {
  BuildInfo build;
  int64_t startMillis = 0;  // the daemon's start, wall clock
  uint64_t reloadsSucceeded = 0;
  uint64_t reloadsFailed = 0;
  std::vector<TunnelMetrics> tunnels;
};

// The body of GET /metrics: every family with its HELP and TYPE lines, also those without a
// sample yet.
std::string renderMetrics(const MetricsSnapshot& snapshot);

// The daemon's own record: what ended workers counted, by tunnel label (so that a tunnel kept by
// a reload goes on counting), and the reloads.
class MetricsLedger {
 public:
  MetricsLedger(BuildInfo build, int64_t startMillis) : build_(std::move(build)), startMillis_(startMillis) {}

  // The worker in that place has ended: its counts, without its open connections, are kept
  // here and its blocks zeroed for the one that takes its place.
  void workerEnded(const LiveCounters& live, size_t worker);
  // Every worker of the region has ended and the region is about to go: all its counts kept.
  void regionEnded(const LiveCounters& live);
  void reloaded(bool succeeded) { ++(succeeded ? reloadsSucceeded_ : reloadsFailed_); }

  // The kept counts plus those of the live regions, tunnels in the order the regions list them,
  // then the ones only kept here.
  MetricsSnapshot snapshot(std::span<const LiveCounters> live) const;

 private:
  void keep(const LiveCounters& live, size_t tunnel, size_t worker);

  BuildInfo build_;
  int64_t startMillis_ = 0;
  uint64_t reloadsSucceeded_ = 0;
  uint64_t reloadsFailed_ = 0;
  std::map<std::string, CounterTotals> ended_;
};

}  // namespace qm
