// Warnings about what a configuration says that nothing reads: unknown keys at every level with
// the key they may have meant, and policy words that fall back to a default.
#include "config/warnings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/strings.h"
#include "support/redirect.h"

namespace qm {
namespace {

// Returns exactly what warnUnread writes on standard error for json. Decoding runs before the
// capture starts, so nothing it might print is mixed in. A decode that fails is recorded as a test
// failure but does not stop the helper.
std::string warningsOf(const std::string& json) {
  Config config;
  UnknownKeys unknown;
  const Error err = decodeJson(json, config, &unknown);
  EXPECT_FALSE(err) << err.text();
  return test::captureStderr([&] { warnUnread(config, unknown, Reporter(true)); });
}

// Array entries are located by zero-based index, and the top level is called "the configuration".
// Which keys are known depends on the level: "cert" is unknown directly in listen, where "certs"
// is meant, but passes inside an entry of certs.
TEST(UnknownKeys, EveryLevelWithWhereAndTheNearestKnownKey) {
  const struct {
    const char* json;
    const char* warning;
  } cases[] = {
      {R"({"usr": "a"})", "Unknown key \"usr\" in the configuration is ignored. Did you mean \"user\"?"},
      {R"({"Tunels": []})", "Unknown key \"Tunels\" in the configuration is ignored. Did you mean \"tunnels\"?"},
      {R"({"tunnels": [{"lisen": {}}]})", "Unknown key \"lisen\" in tunnels[0] is ignored. Did you mean \"listen\"?"},
      {R"({"tunnels": [{}, {"listen": {"prot": 1}}]})",
       "Unknown key \"prot\" in tunnels[1].listen is ignored. Did you mean \"port\"?"},
      {R"({"tunnels": [{"listen": {"cert": []}}]})",
       "Unknown key \"cert\" in tunnels[0].listen is ignored. Did you mean \"certs\"?"},
      {R"({"tunnels": [{"connect": {"server_name": "x"}}]})",
       "Unknown key \"server_name\" in tunnels[0].connect is ignored. Did you mean \"server-name\"?"},
      {R"({"tunnels": [{"listen": {"certs": [{"cert": "a", "kye": "b"}]}}]})",
       "Unknown key \"kye\" in tunnels[0].listen.certs[0] is ignored. Did you mean \"key\"?"},
      {R"({"tunnels": [{"connect": {"ca_pem": [{"cert_pm": ""}]}}]})",
       "Unknown key \"cert_pm\" in tunnels[0].connect.ca_pem[0] is ignored. Did you mean \"cert_pem\"?"},
      // Three edits away from every key: no suggestion.
      {R"({"tunnels": [{"listen": {"backlog": 5}}]})", "Unknown key \"backlog\" in tunnels[0].listen is ignored."},
      {R"({"": 1})", "Unknown key \"\" in the configuration is ignored."},
  };
  // The whole output is compared, so a case also shows that its other keys raise no warning:
  // "cert" beside "kye" stays silent.
  for (const auto& c : cases) EXPECT_EQ(warningsOf(c.json), "WARNING: " + std::string(c.warning) + "\n") << c.json;
}

TEST(UnknownKeys, KeysThatMatchInAnyCaseAreKnownAndEveryUnknownOneIsListedInOrder) {
  // Empty output needs "any" to be a known client-auth word too, since warnUnread also reports
  // words.
  EXPECT_EQ(warningsOf(R"({"USER": "a", "Tunnels": [{"Listen": {"Client-Auth": "any"}}]})"), "");
  // Repeats are neither merged nor sorted, and "x" inside the unknown "a" gets no line of its own.
  EXPECT_EQ(warningsOf(R"({"b": 1, "a": {"x": 1}, "b": 2})"),
            "WARNING: Unknown key \"b\" in the configuration is ignored.\n"
            "WARNING: Unknown key \"a\" in the configuration is ignored.\n"
            "WARNING: Unknown key \"b\" in the configuration is ignored.\n");
  // A failed decoding lists nothing.
  Config config;
  // Starts with one entry, so appending "usr" to it would give a size of 2. The decode fails
  // because "user" holds a number.
  UnknownKeys unknown{{"stale", "", ""}};
  EXPECT_TRUE(decodeJson(R"({"usr": 1, "user": 2})", config, &unknown));
  EXPECT_EQ(unknown.size(), 1u);
}

// Words match whatever their case or surrounding blanks, as " Required " and " cert" show. An
// empty value is silent too, while "none" and "no" are reported like any misspelling.
TEST(UnknownWords, EachPolicyWordFallsBackAsTheEngineDoes) {
  // These configurations give connect neither address nor port, so its half of the label is an
  // empty address and port 0.
  const std::string label = "<127.0.0.1:1 -> :0>";
  const struct {
    const char* key;
    const char* side;
    const char* value;
    const char* fallback;  // null: a known word, no warning
  } cases[] = {
      {"client-auth", "listen", "requried", "no client certificate is asked for"},
      {"client-auth", "listen", "none", "no client certificate is asked for"},
      {"client-auth", "listen", " Required ", nullptr},
      {"client-auth", "listen", "REQUEST", nullptr},
      {"client-auth", "listen", "", nullptr},
      {"client-verify", "listen", "certs", "client certificates are not pinned"},
      {"client-verify", "listen", "Cert", nullptr},
      {"server-verify", "connect", "skp", "the backend's certificate is verified as usual"},
      {"server-verify", "connect", "no", "the backend's certificate is verified as usual"},
      {"server-verify", "connect", "skip", nullptr},
      {"server-verify", "connect", " cert", nullptr},
  };
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"tunnels": [{"listen": {"address": "127.0.0.1", "port": 1}, ")") +
                             c.side + "\": {\"" + c.key + "\": \"" + c.value + "\"}}]}";
    // A second "listen" adds its member to the first: the label keeps the address.
    const std::string want =
        c.fallback == nullptr
            ? ""
            : Sprintf("WARNING: Unknown value \"%s\" of \"%s\" in tunnel %s: %s.\n", c.value, c.key, label, c.fallback);
    EXPECT_EQ(warningsOf(json), want) << json;
  }
}

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutions) {
  EXPECT_EQ(editDistance("", ""), 0u);
  EXPECT_EQ(editDistance("port", "port"), 0u);
  // Swapped neighbours cost two substitutions; there is no cheaper transposition.
  EXPECT_EQ(editDistance("prot", "port"), 2u);
  EXPECT_EQ(editDistance("cert", "certs"), 1u);
  EXPECT_EQ(editDistance("certs", "cert"), 1u);
  // k becomes s, e becomes i, and g is added.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace qm
