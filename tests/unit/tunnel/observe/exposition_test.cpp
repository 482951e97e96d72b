// The metrics' text and values: counters filled by hand in a shared region, summed with what
// the daemon kept of ended workers, written out and read back by a strict parser of the text
// format.
#include "tunnel/observe/exposition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tunnel/upstream/backends.h"

namespace qm {
namespace {

// Fills counter blocks by tunnel and worker, renders them through a ledger's snapshot, and reads
// the text back into a map from sample to value, in which the tests look up what they expect. The
// parser and the key builder share one escaping rule, so a key made from raw labels matches a
// sample as it was written. Later tests end workers and regions through the ledger and render
// again, to see which numbers outlive the memory they were counted in. Regions are handed over as
// pointers, so a region has to live for as long as its live view is used.
constexpr int64_t kMs = 1000 * 1000;

// ---- A strict reader of the text format (version 0.0.4) ----

struct Exposed {
  std::vector<std::string> families;             // in the order of their HELP lines
  std::map<std::string, std::string> types;      // family -> counter, gauge, histogram
  // Values stay as text, so the tests compare how a number is written, such as 20.003, and not
  // just its size.
  std::map<std::string, std::string> values;    // `name{labels as written}` -> value
  std::string error;                             // the first rule broken, with its line
};

// Letters, digits, underscore and colon, with no digit in front. The casts matter because the
// ctype functions are undefined for negative char values, which bytes above 0x7f can be.
bool isMetricName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

// The same rule as for metric names less the colon, which label names may not hold.
bool isLabelName(const std::string& name) { return isMetricName(name) && name.find(':') == std::string::npos; }

// The whole text must be used up by strtod. The check for emptiness is needed because an empty
// text is used up too, without being a number.
bool isNumber(const std::string& text) {
  if (text == "+Inf" || text == "-Inf" || text == "NaN") return true;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

// Meant for texts that isNumber has accepted; strtod gives 0 for anything it cannot read.
double numberOf(const std::string& text) { return text == "+Inf" ? INFINITY : std::strtod(text.c_str(), nullptr); }

// name{labels} value: labels in their written order, values unescaped into `labels`.
bool parseSample(const std::string& line, std::string& name, std::vector<std::pair<std::string, std::string>>& labels,
                 std::string& value, std::string& why) {
  // The name ends at whichever comes first, the brace of its labels or the space before its value.
  size_t at = line.find_first_of("{ ");
  // The comma expression sets the reason and yields false in one return; the refusals below do the
  // same.
  if (at == std::string::npos) return (why = "no value"), false;
  name = line.substr(0, at);
  if (!isMetricName(name)) return (why = "bad metric name"), false;
  if (line[at] == '{') {
    ++at;
    std::set<std::string> seen;
    while (at < line.size() && line[at] != '}') {
      const size_t eq = line.find('=', at);
      if (eq == std::string::npos) return (why = "label without ="), false;
      const std::string label = line.substr(at, eq - at);
      // insert() reports false in second for a name already seen, which catches a label given
      // twice in one sample.
      if (!isLabelName(label) || !seen.insert(label).second) return (why = "bad or repeated label name"), false;
      if (eq + 1 >= line.size() || line[eq + 1] != '"') return (why = "label value not quoted"), false;
      std::string text;
      // Skips the equals sign and the opening quote.
      size_t i = eq + 2;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
          text += line[i];
          continue;
        }
        // Steps onto the character after the backslash, so the loop's condition does not take an
        // escaped quote for the closing one: a="x\"y" reads as x"y.
        if (++i >= line.size()) return (why = "escape at the end"), false;
        if (line[i] == 'n') {
          text += '\n';
        } else if (line[i] == '\\' || line[i] == '"') {
          text += line[i];
        } else {
          return (why = "unknown escape"), false;
        }
      }
      if (i >= line.size()) return (why = "label value not closed"), false;
      labels.emplace_back(label, text);
      at = i + 1;
      // A comma right before the closing brace passes, since the loop then finds the brace and
      // ends.
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return (why = "labels not closed"), false;
    ++at;
  }
  if (at >= line.size() || line[at] != ' ') return (why = "no space before the value"), false;
  // Takes the rest of the line, so anything after the number, such as a timestamp, makes it no
  // number and is refused.
  value = line.substr(at + 1);
  if (!isNumber(value)) return (why = "value is no number"), false;
  return true;
}

// The reverse of the unescaping in parseSample: backslash and quote get a backslash in front, and
// a newline becomes a backslash and an n.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Labels keep the order given, so a caller must name them in the order the metrics write them.
// With an empty name the result is the label part alone, {tunnel="<a>"}, or nothing when there are
// no labels; the histogram check uses that as a suffix.
std::string keyOf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels) {
  if (labels.empty()) return name;
  std::string key = name + "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    key += (i ? "," : "") + labels[i].first + "=\"" + escaped(labels[i].second) + "\"";
  }
  return key + "}";
}

// Every bucket series of a histogram: le increasing up to +Inf, counts cumulative, +Inf = _count.
std::string checkHistogram(const std::string& family, const Exposed& e,
                           const std::map<std::string, std::vector<std::pair<double, double>>>& buckets) {
  // The key is the label part without le, so that adding it to the family's name and _count or
  // _sum gives the matching sample. A histogram without any series passes, as is the case when
  // there are no tunnels.
  for (const auto& [series, list] : buckets) {
    if (list.empty() || !std::isinf(list.back().first)) return family + " " + series + ": no +Inf bucket last";
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].first <= list[i - 1].first) return family + " " + series + ": le not increasing";
      if (list[i].second < list[i - 1].second) return family + " " + series + ": counts not cumulative";
    }
    const auto count = e.values.find(family + "_count" + series);
    // Compared as numbers, since a bucket and its _count need not be spelled alike.
    if (count == e.values.end() || numberOf(count->second) != list.back().second) {
      return family + " " + series + ": _count is not the +Inf bucket";
    }
    if (!e.values.count(family + "_sum" + series)) return family + " " + series + ": no _sum";
  }
  return "";
}

Exposed parseStrictly(const std::string& text) {
  Exposed e;
  // With a newline at the end assured, the search for one in the loop below succeeds for each
  // line, and end is never npos.
  if (text.empty() || text.back() != '\n') return (e.error = "no final newline"), e;
  std::string family, pendingHelp;
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // of the current family
  // A histogram can be judged only when all its samples are in, as _sum and _count may follow the
  // buckets. Clearing the buckets keeps them out of the next family's check.
  const auto endFamily = [&] {
    if (e.error.empty() && e.types[family] == "histogram") e.error = checkHistogram(family, e, buckets);
    buckets.clear();
  };
  size_t start = 0;
  while (start < text.size() && e.error.empty()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const auto fail = [&](const std::string& why) { e.error = why + ": " + line; };
    if (line.rfind("# HELP ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space - 7);
      // With no second space, substr has taken the whole rest as the name, which does no harm
      // because this line refuses it. A space with nothing after it is an empty help text.
      if (space == std::string::npos || !isMetricName(name) || line.size() == space + 1) return fail("bad HELP"), e;
      if (e.types.count(name)) return fail("family seen before"), e;
      // The next HELP line is what ends a family, so the one before is checked here.
      if (!family.empty()) endFamily();
      pendingHelp = name;
      // Leaves no family open until the TYPE line, so a sample between HELP and TYPE is refused as
      // outside a family.
      family.clear();
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space - 7);
      const std::string type = space == std::string::npos ? "" : line.substr(space + 1);
      // pendingHelp is cleared once a TYPE has matched it, so a second TYPE for the same family
      // fails here as well.
      if (name != pendingHelp) return fail("TYPE without its HELP right before"), e;
      if (type != "counter" && type != "gauge" && type != "histogram") return fail("unknown type"), e;
      if (type == "counter" && !name.ends_with("_total")) return fail("counter not named _total"), e;
      e.types[name] = type;
      e.families.push_back(name);
      family = name;
      pendingHelp.clear();
      continue;
    }
    if (line.empty() || line[0] == '#') return fail("empty or stray comment line"), e;
    std::string name, value, why;
    std::vector<std::pair<std::string, std::string>> labels;
    if (!parseSample(line, name, labels, value, why)) return fail(why), e;
    if (family.empty()) return fail("sample outside a family"), e;
    const std::string& type = e.types[family];
    if (type == "histogram") {
      if (name == family + "_bucket") {
        const auto le = std::find_if(labels.begin(), labels.end(), [](const auto& l) { return l.first == "le"; });
        if (le == labels.end() || !isNumber(le->second)) return fail("bucket without le"), e;
        const double bound = numberOf(le->second);
        // A copy, because the key stored further down still needs le among the labels.
        auto rest = labels;
        // le is an iterator into labels and not into the copy, so it is carried over as an offset.
        rest.erase(rest.begin() + (le - labels.begin()));
        // Bounds are kept in the order they were written and not sorted, or the check for
        // increasing le would prove nothing.
        buckets[keyOf("", rest)].emplace_back(bound, numberOf(value));
      } else if (name != family + "_sum" && name != family + "_count") {
        return fail("sample of another family"), e;
      }
    } else if (name != family) {
      return fail("sample of another family"), e;
    }
    // emplace leaves an existing entry alone and says so in second; the same name with the same
    // labels in the same order is a repeat.
    if (!e.values.emplace(keyOf(name, labels), value).second) return fail("repeated sample"), e;
  }
  if (e.error.empty() && !pendingHelp.empty()) e.error = "HELP without TYPE at the end";
  // No HELP line follows the last family, so it is closed here.
  if (e.error.empty() && !family.empty()) endFamily();
  return e;
}

std::string valueOf(const Exposed& e, const std::string& key) {
  const auto found = e.values.find(key);
  return found == e.values.end() ? "(missing)" : found->second;
}

// Asking for the brace right after the name keeps longer names out:
// quillmoor_connection_duration_seconds does not count its _bucket samples.
size_t samplesOf(const Exposed& e, const std::string& name) {
  size_t n = 0;
  for (const auto& [key, value] : e.values) n += key == name || key.rfind(name + "{", 0) == 0;
  return n;
}

// Compared in order with what is rendered, so a family added, dropped or moved in the metrics has
// to be changed here too.
const std::vector<std::string> kFamilies{"quillmoor_build_info",
                                         "quillmoor_start_time_seconds",
                                         "quillmoor_reloads_total",
                                         "quillmoor_connections_total",
                                         "quillmoor_connections_active",
                                         "quillmoor_bytes_total",
                                         "quillmoor_handshake_duration_seconds",
                                         "quillmoor_connection_duration_seconds",
                                         "quillmoor_backend_up",
                                         "quillmoor_certificate_expiry_timestamp_seconds"};

// ---- Counters filled by hand ----

struct Region {
  StatsRegion stats;
  std::vector<TunnelFacts> facts;

  // Takes the size from facts, as tunnels has been moved from by then. A constructor cannot use
  // gtest's ASSERT macros, which return from the function, so a failed mapping is reported with
  // EXPECT.
  Region(std::vector<TunnelFacts> tunnels, size_t workers) : facts(std::move(tunnels)) {
    auto mapped = StatsRegion::map(facts.size(), workers);
    EXPECT_FALSE(mapped.error) << mapped.error.text();
    stats = std::move(mapped.value);
  }
  // Holds pointers to this object's members, so the Region must stay alive and in place while the
  // view is in use.
  LiveCounters live() const { return LiveCounters{&stats, &facts}; }
  // Gives a block that can be written even from a const Region, which is how the tests count on
  // regions they declare const.
  TunnelCounters& at(size_t tunnel, size_t worker) const { return stats.at(tunnel, worker); }
};

// Describes a tunnel with a single backend; the test of several backends fills in the rest itself.
TunnelFacts facts(const std::string& label, const std::string& backend = "127.0.0.1:80",
                  std::vector<CertificateExpiry> certs = {}) {
  return TunnelFacts{label, backend, std::move(certs), {}, false};
}

// Those opened but not ended stay active: 3 opened and 2 ended leave 1. The ones that end share
// one reason and one duration.
void connections(TunnelCounters& block, int opened, ConnectionEnd end, int ended, int64_t nanos) {
  for (int i = 0; i < opened; ++i) block.opened();
  for (int i = 0; i < ended; ++i) block.ended(end, nanos);
}

// Two tunnels on two workers: the first busy on both, the second idle with a dial each.
Region busyRegion() {
  Region r({facts("<a>", "127.0.0.1:80", {{"listen", "server.pem", 1800000000}, {"connect", "client.pem", 1700000000}}),
            facts("<b>", "backend.test:443")},
           2);
  TunnelCounters& a0 = r.at(0, 0);
  // Two ends of 20ms each give 0.04 seconds, and with the other worker's 500ms the tunnel's sum is
  // 0.54.
  connections(a0, 3, ConnectionEnd::Closed, 2, 20 * kMs);
  a0.sentToBackend(100);
  a0.sentToClient(1000);
  // 3ms lies above the bound 0.0025 and below 0.005, so it shows from the second of these on.
  // Together with the 20 seconds below the sum is 20.003.
  a0.handshaken(3 * kMs);
  a0.handshaken(20000 * kMs);  // past the last bound: +Inf only
  // The second argument is the dial's time and the larger one wins across workers. This success at
  // 100 loses to the other worker's failure at 200, so the backend shows as down.
  a0.dialled(false, 100);
  TunnelCounters& a1 = r.at(0, 1);
  connections(a1, 1, ConnectionEnd::DialFailed, 1, 500 * kMs);  // on a bound: counted in its bucket
  a1.sentToBackend(5);
  a1.sentToClient(7);
  a1.dialled(true, 200);  // the latest dial of the first tunnel
  r.at(1, 0).dialled(true, 50);
  r.at(1, 1).dialled(false, 60);  // the latest of the second
  return r;
}

// The start is given in milliseconds, so 1700000000500 has to appear as 1700000000.5 seconds.
MetricsLedger ledger() { return MetricsLedger(BuildInfo{"1.1", "6137"}, 1700000000500); }

// The way from ledger to parsed samples that most tests share. A text the reader refuses fails the
// test here with the whole text printed, and the samples read up to that point are still returned.
Exposed exposed(const MetricsLedger& l, std::vector<LiveCounters> live) {
  const std::string text = renderMetrics(l.snapshot(live));
  Exposed e = parseStrictly(text);
  EXPECT_EQ(e.error, "") << text;
  return e;
}

struct Expected {
  std::string key;
  std::string value;
};

// Looks at the listed keys alone; further samples in the text pass unseen, which is why some tests
// also count samples.
void expectValues(const Exposed& e, const std::vector<Expected>& table) {
  for (const Expected& row : table) EXPECT_EQ(valueOf(e, row.key), row.value) << row.key;
}

// The samples of the busy region, both tunnels, before anything ended.
const std::vector<Expected> kBusy{
    {R"(quillmoor_connections_total{tunnel="<a>",end="closed"})", "2"},
    {R"(quillmoor_connections_total{tunnel="<a>",end="dial-failed"})", "1"},
    {R"(quillmoor_connections_total{tunnel="<a>",end="denied"})", "0"},
    {R"(quillmoor_connections_total{tunnel="<b>",end="closed"})", "0"},
    {R"(quillmoor_connections_active{tunnel="<a>"})", "1"},
    {R"(quillmoor_connections_active{tunnel="<b>"})", "0"},
    {R"(quillmoor_bytes_total{tunnel="<a>",direction="to_backend"})", "105"},
    {R"(quillmoor_bytes_total{tunnel="<a>",direction="to_client"})", "1007"},
    {R"(quillmoor_handshake_duration_seconds_bucket{tunnel="<a>",le="0.0025"})", "0"},
    {R"(quillmoor_handshake_duration_seconds_bucket{tunnel="<a>",le="0.005"})", "1"},
    {R"(quillmoor_handshake_duration_seconds_bucket{tunnel="<a>",le="10"})", "1"},
    {R"(quillmoor_handshake_duration_seconds_bucket{tunnel="<a>",le="+Inf"})", "2"},
    {R"(quillmoor_handshake_duration_seconds_sum{tunnel="<a>"})", "20.003"},
    {R"(quillmoor_handshake_duration_seconds_count{tunnel="<a>"})", "2"},
    {R"(quillmoor_connection_duration_seconds_bucket{tunnel="<a>",le="0.01"})", "0"},
    {R"(quillmoor_connection_duration_seconds_bucket{tunnel="<a>",le="0.05"})", "2"},
    {R"(quillmoor_connection_duration_seconds_bucket{tunnel="<a>",le="0.1"})", "2"},
    {R"(quillmoor_connection_duration_seconds_bucket{tunnel="<a>",le="0.5"})", "3"},
    {R"(quillmoor_connection_duration_seconds_bucket{tunnel="<a>",le="86400"})", "3"},
    {R"(quillmoor_connection_duration_seconds_sum{tunnel="<a>"})", "0.54"},
    {R"(quillmoor_connection_duration_seconds_count{tunnel="<a>"})", "3"},
    {R"(quillmoor_connection_duration_seconds_count{tunnel="<b>"})", "0"},
    {R"(quillmoor_backend_up{tunnel="<a>",backend="127.0.0.1:80"})", "0"},
    {R"(quillmoor_backend_up{tunnel="<b>",backend="backend.test:443"})", "1"},
    {R"(quillmoor_certificate_expiry_timestamp_seconds{tunnel="<a>",side="listen",file="server.pem"})", "1800000000"},
    {R"(quillmoor_certificate_expiry_timestamp_seconds{tunnel="<a>",side="connect",file="client.pem"})", "1700000000"},
};

// The reader itself: what it must refuse, so that the checks below mean something.
TEST(MetricsText, TheStrictReaderRefusesBrokenTexts) {
  // Both openings are valid as they stand, so what a case refuses lies in the lines added to them.
  // The cases without them break the HELP or TYPE lines themselves.
  const std::string head = "# HELP h_total x\n# TYPE h_total counter\n";
  const std::string histogram = "# HELP d x\n# TYPE d histogram\n";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"no final newline", head + "h_total 1"},
      {"sample before TYPE", "# HELP h_total x\nh_total 1\n# TYPE h_total counter\n"},
      {"sample of another family", head + "other_total 1\n"},
      {"counter without _total", "# HELP h x\n# TYPE h counter\nh 1\n"},
      {"unknown escape", head + "h_total{a=\"\\t\"} 1\n"},
      {"unquoted label", head + "h_total{a=b} 1\n"},
      {"repeated sample", head + "h_total{a=\"1\"} 1\nh_total{a=\"1\"} 2\n"},
      {"value no number", head + "h_total one\n"},
      {"family twice", head + "h_total 1\n" + head},
      {"no +Inf", histogram + "d_bucket{le=\"1\"} 1\nd_sum 1\nd_count 1\n"},
      {"not cumulative",
       histogram + "d_bucket{le=\"1\"} 2\nd_bucket{le=\"2\"} 1\nd_bucket{le=\"+Inf\"} 2\nd_sum 1\nd_count 2\n"},
      {"count off", histogram + "d_bucket{le=\"1\"} 1\nd_bucket{le=\"+Inf\"} 2\nd_sum 1\nd_count 3\n"},
      {"no sum", histogram + "d_bucket{le=\"+Inf\"} 2\nd_count 2\n"},
  };
  // Asks for some error and not for a certain one; the case's name tells what was meant to be
  // refused.
  for (const auto& [name, text] : cases) EXPECT_NE(parseStrictly(text).error, "") << name;
  // The counterpart: a text using all three escapes and a complete histogram must pass, or a
  // reader that refuses everything would satisfy the cases above.
  EXPECT_EQ(parseStrictly(head + "h_total{a=\"\\\\\\\"\\n\"} 1\n" + histogram +
                          "d_bucket{le=\"1\"} 1\nd_bucket{le=\"+Inf\"} 2\nd_sum 0.5\nd_count 2\n")
                .error,
            "");
}

TEST(MetricsText, EveryFamilyIsListedAlsoWithoutTunnels) {
  // Without tunnels the per-tunnel families have no samples, yet their HELP and TYPE lines must
  // still be there.
  const Exposed e = exposed(ledger(), {});
  EXPECT_EQ(e.families, kFamilies);
  expectValues(e, {{R"(quillmoor_build_info{version="1.1",build="6137"})", "1"},
                   {"quillmoor_start_time_seconds", "1700000000.5"},
                   {R"(quillmoor_reloads_total{result="success"})", "0"},
                   {R"(quillmoor_reloads_total{result="failure"})", "0"}});
  // One sample each for build and start and two for reloads, so no per-tunnel sample has slipped
  // in.
  EXPECT_EQ(e.values.size(), 4u);
}

TEST(MetricsText, SumsOverTheWorkersOfEachTunnel) {
  const Region r = busyRegion();
  const Exposed e = exposed(ledger(), {r.live()});
  // Sums run over both workers, such as 100 + 5 = 105 bytes to the backend. Buckets are
  // cumulative: the two 20ms connections already count at le 0.05, and the one of 500ms joins them
  // at le 0.5.
  expectValues(e, kBusy);
  // Per tunnel: every end, two directions, 14 + 1 and 13 + 1 buckets with _sum and _count.
  const std::vector<std::pair<std::string, size_t>> perFamily{
      {"quillmoor_connections_total", 2 * kConnectionEnds},
      {"quillmoor_connections_active", 2},
      {"quillmoor_bytes_total", 4},
      {"quillmoor_handshake_duration_seconds_bucket", 2 * (kHandshakeBuckets.size() + 1)},
      {"quillmoor_connection_duration_seconds_bucket", 2 * (kDurationBuckets.size() + 1)},
      {"quillmoor_backend_up", 2},
      {"quillmoor_certificate_expiry_timestamp_seconds", 2}};
  for (const auto& [name, count] : perFamily) EXPECT_EQ(samplesOf(e, name), count) << name;
}

TEST(MetricsText, LabelValuesAreEscaped) {
  // Holds a backslash, quotes and a newline, the three characters that must be escaped inside a
  // label value.
  const std::string label = "<a\\b \"c\"\nd>";
  const Region r({facts(label, "[::1]:80", {{"listen", "dir\\\"x\".pem", 1}})}, 1);
  const std::string text = renderMetrics(ledger().snapshot(std::vector{r.live()}));
  // Compared with the raw text first, where the newline must be a backslash and an n, so the
  // escaping is also seen without this file's own reader in between.
  EXPECT_NE(text.find(R"(quillmoor_connections_active{tunnel="<a\\b \"c\"\nd>"} 0)"), std::string::npos) << text;
  const Exposed e = parseStrictly(text);
  ASSERT_EQ(e.error, "");
  EXPECT_EQ(valueOf(e, keyOf("quillmoor_certificate_expiry_timestamp_seconds",
                             {{"tunnel", label}, {"side", "listen"}, {"file", "dir\\\"x\".pem"}})),
            "1");
  // Nothing was dialled in this region: a backend with no dial yet shows as up.
  EXPECT_EQ(valueOf(e, keyOf("quillmoor_backend_up", {{"tunnel", label}, {"backend", "[::1]:80"}})), "1");
}

TEST(MetricsText, ReloadCounts) {
  MetricsLedger l = ledger();
  for (bool ok : {true, false, true, true}) l.reloaded(ok);
  expectValues(exposed(l, {}), {{R"(quillmoor_reloads_total{result="success"})", "3"},
                                {R"(quillmoor_reloads_total{result="failure"})", "1"}});
}

// ---- What the daemon keeps of ended workers ----

TEST(MetricsLedger, AnEndedWorkersCountsStayAndItsBlocksStartAgainAtZero) {
  const Region r = busyRegion();
  MetricsLedger l = ledger();
  // Ends worker 0 for both tunnels: its counts move into the ledger and its blocks go back to
  // zero, so they are not counted twice while the region stays live.
  l.workerEnded(r.live(), 0);
  for (size_t t = 0; t < 2; ++t) {
    const TunnelCounters& block = r.at(t, 0);
    EXPECT_EQ(block.connections[0].load() + block.bytesToBackend.load() + block.handshakes.count.load(), 0u);
    EXPECT_EQ(block.active.load(), 0);
  }
  // Everything as before, but for the connection the ended worker held open.
  std::vector<Expected> after = kBusy;
  // Row 4 of kBusy is the active count of <a>; a row put in before it would shift this index.
  after[4].value = "0";
  // The backend rows hold as well, because both tunnels' latest dials were made by worker 1, which
  // goes on.
  expectValues(exposed(l, {r.live()}), after);
  // Its replacement counts on from there.
  connections(r.at(0, 0), 1, ConnectionEnd::Closed, 1, 20 * kMs);
  // Kept and new counts add up: 105 + 1 bytes, 2 + 1 closed connections and 3 + 1 durations.
  r.at(0, 0).sentToBackend(1);
  expectValues(exposed(l, {r.live()}), {{R"(quillmoor_connections_total{tunnel="<a>",end="closed"})", "3"},
                                        {R"(quillmoor_bytes_total{tunnel="<a>",direction="to_backend"})", "106"},
                                        {R"(quillmoor_connection_duration_seconds_count{tunnel="<a>"})", "4"}});
}

TEST(MetricsLedger, AGoneRegionKeepsItsCountersButNotItsGauges) {
  MetricsLedger l = ledger();
  {
    const Region r = busyRegion();
    // The region is gone at the end of this block, so the ledger must have taken over the numbers
    // and labels and not the pointers.
    l.regionEnded(r.live());
  }
  const Exposed e = exposed(l, {});
  std::vector<Expected> counters;
  for (const Expected& row : kBusy) {
    // Picks the totals and both histograms out of kBusy by name and leaves the gauges, which the
    // loop below expects to be absent.
    if (row.key.rfind("quillmoor_connections_total", 0) == 0 || row.key.rfind("quillmoor_bytes_total", 0) == 0 ||
        row.key.find("_duration_seconds") != std::string::npos) {
      counters.push_back(row);
    }
  }
  expectValues(e, counters);
  for (const char* gauge : {"quillmoor_connections_active", "quillmoor_backend_up",
                            "quillmoor_certificate_expiry_timestamp_seconds"}) {
    EXPECT_EQ(samplesOf(e, gauge), 0u) << gauge;
  }
}

TEST(MetricsLedger, ATunnelKeptByAReloadGoesOnCountingUnderItsLabel) {
  MetricsLedger l = ledger();
  const Region old = busyRegion();
  // The new set lists the tunnels the other way round, with one more, and new certificates.
  const Region next({facts("<c>"), facts("<a>", "127.0.0.1:80", {{"listen", "renewed.pem", 1900000000}}),
                     facts("<b>", "backend.test:443")},
                    1);
  // Tunnel 1 here is <a>, which was tunnel 0 in the old set: counts must be joined by label and
  // not by position. That gives 2 + 1 closed and 1 + 1 active.
  connections(next.at(1, 0), 2, ConnectionEnd::Closed, 1, 20 * kMs);
  // At 300 it is later than the failure at 200, so the backend of <a> turns from down to up.
  next.at(1, 0).dialled(false, 300);  // later than the old set's failed dial
  const std::vector<Expected> both{
      {R"(quillmoor_connections_total{tunnel="<a>",end="closed"})", "3"},
      {R"(quillmoor_connections_active{tunnel="<a>"})", "2"},
      {R"(quillmoor_backend_up{tunnel="<a>",backend="127.0.0.1:80"})", "1"},
      {R"(quillmoor_certificate_expiry_timestamp_seconds{tunnel="<a>",side="listen",file="renewed.pem"})",
       "1900000000"},
      {R"(quillmoor_connections_total{tunnel="<c>",end="closed"})", "0"},
  };
  // The serving set is listed first: its tunnels' order and certificates win.
  const Exposed e = exposed(l, {next.live(), old.live()});
  expectValues(e, both);
  // Both certificates of the old set are gone from the output, the one listed as client.pem
  // included, although the old region is still live.
  EXPECT_EQ(samplesOf(e, "quillmoor_certificate_expiry_timestamp_seconds"), 1u);
  EXPECT_EQ(e.values.count(R"(quillmoor_connections_active{tunnel="<c>"})"), 1u);
  // The old set drains and goes; its counts stay, its open connection does not.
  l.regionEnded(old.live());
  // Active falls from 2 to 1 as the old set's open connection is dropped; the 3 closed ones and
  // the 1007 bytes stay.
  expectValues(exposed(l, {next.live()}), {{R"(quillmoor_connections_total{tunnel="<a>",end="closed"})", "3"},
                                           {R"(quillmoor_connections_active{tunnel="<a>"})", "1"},
                                           {R"(quillmoor_bytes_total{tunnel="<a>",direction="to_client"})", "1007"}});
}

// A tunnel with further backends shows every one of them from the set's backend states, whatever
// its workers' latest dial said; a lone backend beside it still shows its latest dial.
TEST(MetricsLedger, BackendsOfATunnelWithFurtherOnesComeFromTheSharedStates) {
  MetricsLedger l = ledger();
  TunnelFacts several = facts("<a>", "127.0.0.1:80");
  several.further = {"127.0.0.1:81", "[::1]:82"};
  several.fromStates = true;
  Region r({several, facts("<b>", "127.0.0.1:90")}, 1);
  // One entry per tunnel in the region's order, with its number of backends: three for <a>, one
  // for <b>.
  auto mapped = BackendStates::map({{3, false}, {1, false}}, 1);
  ASSERT_FALSE(mapped.error) << mapped.error.text();
  const BackendStates& states = mapped.value;
  states.markDown(0, 1, monotonicNow());
  r.at(0, 0).dialled(true, 100);  // not what the first tunnel shows
  // The same failed dial on the tunnel with one backend does show, as down.
  r.at(1, 0).dialled(true, 100);
  LiveCounters live = r.live();
  // The view holds a pointer to the states, so mapped, which owns them, must outlive it.
  live.backends = &states;
  struct Row {
    const char* backend;
    const char* up;
  };
  const Exposed e = exposed(l, {live});
  for (const Row& row : {Row{"127.0.0.1:80", "1"}, Row{"127.0.0.1:81", "0"}, Row{"[::1]:82", "1"}}) {
    EXPECT_EQ(valueOf(e, keyOf("quillmoor_backend_up", {{"tunnel", "<a>"}, {"backend", row.backend}})), row.up)
        << row.backend;
  }
  EXPECT_EQ(valueOf(e, R"(quillmoor_backend_up{tunnel="<b>",backend="127.0.0.1:90"})"), "0");
  // Three for the first tunnel and one for the second, so no backend is listed twice from both
  // sources.
  EXPECT_EQ(samplesOf(e, "quillmoor_backend_up"), 4u);
  // Up again once its time is over, with nothing dialled.
  states.markUp(0, 1);
  EXPECT_EQ(valueOf(exposed(l, {live}), R"(quillmoor_backend_up{tunnel="<a>",backend="127.0.0.1:81"})"), "1");
}

}  // namespace
}  // namespace qm
