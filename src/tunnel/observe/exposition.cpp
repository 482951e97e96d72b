// The metrics: sums over the workers' counters, the daemon's record of ended workers, the text.
#include "tunnel/observe/exposition.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "tunnel/upstream/backends.h"

namespace qm {
namespace {

// ---- The text format ----

struct Label {
  // Both are views, so the text must live until sample() returns. A temporary string built in the
  // call's argument list does, as it lasts to the end of the full expression.
  std::string_view name;
  std::string_view value;
};

// A raw quote or newline in a value would end the label or the line early, and a raw backslash
// would be read as the start of an escape.
void appendEscaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A fixed-point number: value / 10^digits, trailing zeros of the fraction left out.
std::string decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  uint64_t fraction = value % scale;
  // Must come before the trimming below, which relies on a nonzero digit to stop at.
  if (fraction == 0) return text;
  std::string tail = std::to_string(fraction);
  // Puts back the leading zeros that to_string drops: 1005 with 3 digits has the fraction 5,
  // padded to "005", giving "1.005" and not "1.5". For 1500 the tail "500" is then trimmed to "5",
  // giving "1.5".
  tail.insert(0, static_cast<size_t>(digits) - tail.size(), '0');
  while (tail.back() == '0') tail.pop_back();
  return text + "." + tail;
}

std::string secondsOfNanos(uint64_t nanos) { return decimal(nanos, 9); }

// %g keeps six significant digits and drops trailing zeros: 0.0025 stays "0.0025" and 86400 stays
// "86400". Bounds that differ only past the sixth digit would get the same label.
std::string bound(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Builds the text by appending in call order, so family() has to come right before the samples of
// that family.
class Exposition {
 public:
  // The help text goes out unescaped and so must hold no newline or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    out_.append(name);
    if (labels.size() > 0) {
      // The separator opens the braces at the first label and turns into a comma after it; without
      // labels no braces are written.
      char separator = '{';
      for (const Label& label : labels) {
        out_ += separator;
        out_.append(label.name).append("=\"");
        appendEscaped(out_, label.value);
        out_ += '"';
        separator = ',';
      }
      out_ += '}';
    }
    out_.append(" ").append(value).append("\n");
  }

  // Cumulative buckets up to +Inf, whose count is also the _count: the writer adds to a bucket
  // and to its count one after the other, and a reader in between must not see them disagree.
  template <size_t N>
  void histogram(std::string_view name, std::string_view tunnel, const std::array<double, N>& bounds,
                 const std::array<uint64_t, N + 1>& buckets, uint64_t sumNanos) {
    // Counts of 2, 1 and 4 in the first three buckets are written as 2, 3 and 7, since each line
    // includes the ones before it.
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < N; ++i) {
      cumulative += buckets[i];
      sample(bucket, {{"tunnel", tunnel}, {"le", bound(bounds[i])}}, std::to_string(cumulative));
    }
    cumulative += buckets[N];
    sample(bucket, {{"tunnel", tunnel}, {"le", "+Inf"}}, std::to_string(cumulative));
    sample(std::string(name) + "_sum", {{"tunnel", tunnel}}, secondsOfNanos(sumNanos));
    sample(std::string(name) + "_count", {{"tunnel", tunnel}}, std::to_string(cumulative));
  }

  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void renderProcess(Exposition& e, const MetricsSnapshot& s) {
  e.family("quillmoor_build_info", "gauge", "The version and build of the running program.");
  e.sample("quillmoor_build_info", {{"version", s.build.version}, {"build", s.build.build}}, "1");
  e.family("quillmoor_start_time_seconds", "gauge", "When the daemon started, in seconds since the Unix epoch.");
  // A negative start time is shown as 0, as the cast would turn it into a huge number. 1500 ms is
  // written as 1.5.
  e.sample("quillmoor_start_time_seconds", {}, decimal(static_cast<uint64_t>(std::max<int64_t>(s.startMillis, 0)), 3));
  e.family("quillmoor_reloads_total", "counter", "Configuration reloads, by result.");
  e.sample("quillmoor_reloads_total", {{"result", "success"}}, std::to_string(s.reloadsSucceeded));
  e.sample("quillmoor_reloads_total", {{"result", "failure"}}, std::to_string(s.reloadsFailed));
}

void renderConnections(Exposition& e, const MetricsSnapshot& s) {
  e.family("quillmoor_connections_total", "counter", "Connections that have ended, by how they ended.");
  for (const TunnelMetrics& t : s.tunnels) {
    // Every end gets a sample, also at zero, so a series exists before its first event.
    for (size_t end = 0; end < kConnectionEnds; ++end) {
      e.sample("quillmoor_connections_total", {{"tunnel", t.label}, {"end", endName(static_cast<ConnectionEnd>(end))}},
               std::to_string(t.totals.connections[end]));
    }
  }
  e.family("quillmoor_connections_active", "gauge", "Connections open now.");
  for (const TunnelMetrics& t : s.tunnels) {
    // A tunnel known only from ended workers keeps its counters but has no gauge.
    if (t.live) e.sample("quillmoor_connections_active", {{"tunnel", t.label}}, std::to_string(t.totals.active));
  }
  e.family("quillmoor_bytes_total", "counter", "Bytes relayed, by direction.");
  for (const TunnelMetrics& t : s.tunnels) {
    e.sample("quillmoor_bytes_total", {{"tunnel", t.label}, {"direction", "to_backend"}},
             std::to_string(t.totals.bytesToBackend));
    e.sample("quillmoor_bytes_total", {{"tunnel", t.label}, {"direction", "to_client"}},
             std::to_string(t.totals.bytesToClient));
  }
}

void renderDurations(Exposition& e, const MetricsSnapshot& s) {
  e.family("quillmoor_handshake_duration_seconds", "histogram", "How long TLS handshakes took.");
  for (const TunnelMetrics& t : s.tunnels) {
    e.histogram("quillmoor_handshake_duration_seconds", t.label, kHandshakeBuckets, t.totals.handshakeBuckets,
                t.totals.handshakeSumNanos);
  }
  e.family("quillmoor_connection_duration_seconds", "histogram", "How long connections lasted.");
  for (const TunnelMetrics& t : s.tunnels) {
    e.histogram("quillmoor_connection_duration_seconds", t.label, kDurationBuckets, t.totals.durationBuckets,
                t.totals.durationSumNanos);
  }
}

void renderBackends(Exposition& e, const MetricsSnapshot& s) {
  e.family("quillmoor_backend_up", "gauge", "1 unless the latest dial of the backend failed.");
  for (const TunnelMetrics& t : s.tunnels) {
    if (!t.live) continue;
    for (const BackendStatus& backend : t.backends) {
      e.sample("quillmoor_backend_up", {{"tunnel", t.label}, {"backend", backend.address}}, backend.up ? "1" : "0");
    }
  }
  e.family("quillmoor_certificate_expiry_timestamp_seconds", "gauge",
           "When each loaded leaf certificate expires, in seconds since the Unix epoch.");
  for (const TunnelMetrics& t : s.tunnels) {
    if (!t.live) continue;
    for (const CertificateExpiry& cert : t.certificates) {
      e.sample("quillmoor_certificate_expiry_timestamp_seconds",
               {{"tunnel", t.label}, {"side", cert.side}, {"file", cert.file}}, std::to_string(cert.notAfter));
    }
  }
}

// Whether each backend of a tunnel is up, as its set's states have it now.
void readStates(const BackendStates& states, size_t tunnel, std::vector<BackendStatus>& backends) {
  // Read once, so that all backends of the tunnel are judged at the same instant.
  const int64_t now = monotonicNow();
  // Stops at the shorter of the two lists; a backend without a state keeps the value it came with.
  for (size_t b = 0; b < backends.size() && b < states.backends(tunnel); ++b) {
    backends[b].up = states.isUp(tunnel, b, now);
  }
}

// The range check matters as much as the null check: the tunnel's index comes from the set's
// facts, not from the states.
bool hasStates(const LiveCounters& set, size_t tunnel) {
  return set.backends && set.backends->mapped() && tunnel < set.backends->tunnels();
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot& snapshot) {
  Exposition e;
  renderProcess(e, snapshot);
  renderConnections(e, snapshot);
  renderDurations(e, snapshot);
  renderBackends(e, snapshot);
  return e.take();
}

// Totals are kept by label, not by index, so a tunnel whose place changes between sets goes on
// with the same counters. The active count stays out, since it is a gauge of open connections.
void MetricsLedger::keep(const LiveCounters& live, size_t tunnel, size_t worker) {
  ended_[(*live.tunnels)[tunnel].label].add(live.stats->at(tunnel, worker), false);
}

void MetricsLedger::workerEnded(const LiveCounters& live, size_t worker) {
  if (!live.stats || !live.stats->mapped() || !live.tunnels || worker >= live.stats->workers()) return;
  // Folding comes before clearing. The other order would lose the counts, and without the clearing
  // snapshot() would add them twice, from the block and from the ledger.
  for (size_t t = 0; t < live.stats->tunnels(); ++t) keep(live, t, worker);
  live.stats->clearWorker(worker);
}

// Unlike workerEnded(), this leaves the blocks as they are. Call it once for a set, and don't pass
// the set to snapshot() afterwards, or its counts appear twice.
void MetricsLedger::regionEnded(const LiveCounters& live) {
  if (!live.stats || !live.stats->mapped() || !live.tunnels) return;
  for (size_t w = 0; w < live.stats->workers(); ++w) {
    for (size_t t = 0; t < live.stats->tunnels(); ++t) keep(live, t, w);
  }
}

// Merges all live sets by label, then adds the ledger's totals. The gauges come from the first set
// that has the tunnel, the counters from all of them.
MetricsSnapshot MetricsLedger::snapshot(std::span<const LiveCounters> live) const {
  MetricsSnapshot shown{build_, startMillis_, reloadsSucceeded_, reloadsFailed_, {}};
  std::map<std::string, size_t> places;
  // These two run parallel to shown.tunnels and grow with it in entry().
  std::vector<int64_t> latestDial;
  std::vector<bool> stated;  // the tunnel's backends shown from the states, not the latest dial
  const auto entry = [&](const std::string& label) -> size_t {
    // The size before the push is the index of the new element; for a label already present,
    // emplace changes nothing and returns the old place.
    const auto [at, added] = places.emplace(label, shown.tunnels.size());
    if (added) {
      shown.tunnels.push_back(TunnelMetrics{label, {}, false, {}, {}});
      latestDial.push_back(0);
      stated.push_back(false);
    }
    return at->second;
  };
  for (const LiveCounters& set : live) {
    if (!set.tunnels) continue;
    // at() computes its index from the region's own tunnel count, so a region of another size
    // would yield other tunnels' blocks. Such a set still shows its tunnels and gauges, but adds
    // no counts.
    const bool counted = set.stats && set.stats->mapped() && set.stats->tunnels() == set.tunnels->size();
    for (size_t t = 0; t < set.tunnels->size(); ++t) {
      const TunnelFacts& facts = (*set.tunnels)[t];
      const size_t place = entry(facts.label);
      // Valid only until the next call of entry(), whose push may move the vector's elements.
      TunnelMetrics& shownTunnel = shown.tunnels[place];
      // The first set that serves the tunnel shows its gauges.
      const bool first = !shownTunnel.live;
      const bool fromStates = first && facts.fromStates && hasStates(set, t);
      if (first) {
        shownTunnel.live = true;
        // Backends start as up, so one that has not been dialled yet is not reported as down.
        shownTunnel.backends.push_back(BackendStatus{facts.backend, true});
        for (const std::string& further : facts.further) shownTunnel.backends.push_back(BackendStatus{further, true});
        shownTunnel.certificates = facts.certificates;
        if (fromStates) readStates(*set.backends, t, shownTunnel.backends);
        stated[place] = fromStates;
      }
      for (size_t w = 0; counted && w < set.stats->workers(); ++w) {
        const TunnelCounters& block = set.stats->at(t, w);
        shownTunnel.totals.add(block, true);
        const int64_t dialled = block.lastDialNanos.load(std::memory_order_relaxed);
        // The latest dial over all workers wins: a failure at 500 followed by another worker's
        // success at 900 shows the backend as up. A worker that has never dialled holds 0 and
        // can't pass the comparison. Only the first backend is judged this way.
        if (!stated[place] && dialled > latestDial[place]) {
          latestDial[place] = dialled;
          shownTunnel.backends.front().up = block.lastDialFailed.load(std::memory_order_relaxed) == 0;
        }
      }
    }
  }
  // Last, so that live tunnels keep the order of their sets. A label found only here gets a new
  // entry that isn't live, so its counters are still written after the tunnel is gone.
  for (const auto& [label, totals] : ended_) shown.tunnels[entry(label)].totals.add(totals);
  return shown;
}

}  // namespace qm
