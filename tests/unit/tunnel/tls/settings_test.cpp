// The settings string of a tunnel side and the cipher-suite name table.
#include <gtest/gtest.h>

#include "tunnel/tls/settings.h"

namespace qm {
namespace {

using Suites = std::vector<uint16_t>;
using Names = std::vector<std::string>;

// The expected value repeats the table's full type, comparator included, because std::map has an
// equality operator only between maps of the same type.
TEST(CipherSuiteNames, HoldsExactlyTheTwentyTwoSuites) {
  const std::map<std::string, uint16_t, std::less<>> expected = {
      {"rsa-rc4_128_sha", 0x0005}, {"rsa-3des_ede_cbc_sha", 0x000A}, {"rsa-aes_128_cbc_sha", 0x002F},
      {"rsa-aes_256_cbc_sha", 0x0035}, {"rsa-aes_128_cbc_sha256", 0x003C}, {"rsa-aes_128_gcm_sha256", 0x009C},
      {"rsa-aes_256_gcm_sha384", 0x009D}, {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
      {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009}, {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
      {"ecdhe_rsa-rc4_128_sha", 0xC011}, {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
      {"ecdhe_rsa-aes_128_cbc_sha", 0xC013}, {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
      {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023}, {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
      {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F}, {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
      {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030}, {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
      {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8}, {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9}};
  // Comparing whole maps catches a missing name, an extra one and a changed code alike, so a
  // change to the table has to be made here too. The keys are lower case, which is how the cases
  // below expect a suite name to be looked up.
  EXPECT_EQ(cipherSuiteNames, expected);
}

// What one settings string leaves in a fresh options value.
struct Expect {
  // Zero stands for a version that no entry has set.
  uint16_t min = 0, max = 0;
  // Unset and empty are different results: "nextprotos:" leaves a list holding one empty name,
  // while a string without that entry leaves nullopt.
  std::optional<Names> protos = std::nullopt;
  std::optional<Suites> suites = std::nullopt;
  std::optional<Suites> curves = std::nullopt;
  bool noTickets = false, noDynamicRecords = false;
};

// Entries are split at semicolons and blank ones are skipped. Setting names match in any case with
// outer spaces trimmed, and an entry without a colon, such as "maxversion", changes nothing. An
// invalid value is reported under the setting's own spelling, an unknown setting under its
// lower-cased name.
TEST(ApplyCustom, SettingsStrings) {
  struct Case {
    const char* text;
    const char* error;  // "" when the string applies
    // Compared for failing strings too. A list with a bad name leaves its option unset:
    // "rsa-aes_128_cbc_sha, BOGUS-One" expects no suites, not the one that was read first.
    Expect result;
  } cases[] = {
      {"", "", {}},
      {"   ", "", {}},
      {" ; ; ", "", {}},
      {"maxversion", "", {}},
      {"MaxVersion : TLS1.2", "", {.max = 0x0303}},
      {" MAXVERSION:ssl3.0;minversion: Tls1.0", "", {.min = 0x0301, .max = 0x0300}},
      {"minversion: tls1.1; minversion: tls1.3", "", {.min = 0x0304}},
      {"maxversion: tls 1.2", "Invalid custom setting: \"maxVersion: tls 1.2\"", {}},
      {"minversion: TLS1.4 ", "Invalid custom setting: \"minVersion: TLS1.4\"", {}},
      {"maxversion: tls9", "Invalid custom setting: \"maxVersion: tls9\"", {}},
      {"nextprotos: h2 , spdy/3.1", "", {.protos = Names{"h2", "spdy/3.1"}}},
      {"nextprotos: H2", "", {.protos = Names{"H2"}}},
      {"nextprotos:", "", {.protos = Names{""}}},
      {"nextprotos: a,,b", "", {.protos = Names{"a", "", "b"}}},
      {"nextprotos: a; nextprotos: b", "", {.protos = Names{"b"}}},
      {"ciphersuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-aes_256_cbc_sha", "", {.suites = Suites{0xC02F, 0x0035}}},
      {"ciphersuites:", "Invalid custom setting: \"cipherSuites: \"", {}},
      {"ciphersuites: rsa-aes_128_cbc_sha, BOGUS-One", "Invalid custom setting: \"cipherSuites: bogus-one\"", {}},
      {"ciphersuites: TLS_AES_128_GCM_SHA256", "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\"", {}},
      {"curvepreferences: X25519,P256", "", {.curves = Suites{29, 23}}},
      {"curvepreferences: p384, P521", "", {.curves = Suites{24, 25}}},
      {"curvepreferences: P-256", "Invalid custom setting: \"CurvePreferences: P-256\"", {}},
      {"curvepreferences: p256:p384", "Invalid custom setting: \"CurvePreferences: p256:p384\"", {}},
      {"curvepreferences: p256,", "Invalid custom setting: \"CurvePreferences: \"", {}},
      {"sessionticketsdisabled: TRUE", "Invalid custom setting: \"SessionTicketsDisabled: TRUE\"", {}},
      {"sessionticketsdisabled: true", "", {.noTickets = true}},
      {"SessionTicketsDisabled: true; sessionticketsdisabled: false", "", {}},
      {"dynamicrecordsizingdisabled:  true ", "", {.noDynamicRecords = true}},
      {"dynamicrecordsizingdisabled: yes", "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\"", {}},
      {"Foo: 1", "Unknown custom setting: \"foo\"", {}},
      {": 1", "Unknown custom setting: \"\"", {}},
      {" Max Version: tls1.2", "Unknown custom setting: \"max version\"", {}},
      // The entries before the failing one stay applied, the ones after it are not looked at.
      {"minversion: tls1.2; bogus: 1; maxversion: tls1.3", "Unknown custom setting: \"bogus\"", {.min = 0x0303}},
      {"nextprotos: h2; curvepreferences: p256, p999; sessionticketsdisabled: true",
       "Invalid custom setting: \"CurvePreferences: p999\"", {.protos = Names{"h2"}}},
  };
  for (const auto& c : cases) {
    // A fresh value for each case, so that nothing an earlier string applied can show up in a
    // later one.
    TlsOptions o;
    EXPECT_EQ(applyCustom(c.text, o).text(), c.error) << c.text;
    EXPECT_EQ(o.minVersion, c.result.min) << c.text;
    // The two versions are not held against each other: minimum 0x0301 with maximum 0x0300 applies
    // without an error.
    EXPECT_EQ(o.maxVersion, c.result.max) << c.text;
    // Protocol names keep their case and their empty parts, so "a,,b" gives three names, while
    // spaces around each name are dropped.
    EXPECT_EQ(o.nextProtos, c.result.protos) << c.text;
    // Codes stand in the order of the names in the text: ECDHE_RSA-AES_128_GCM_SHA256 before
    // rsa-aes_256_cbc_sha gives 0xC02F, then 0x0035.
    EXPECT_EQ(o.cipherSuites, c.result.suites) << c.text;
    // Curve names match in any case, but an error quotes them as written. "p256," fails on the
    // empty name after its comma.
    EXPECT_EQ(o.curvePreferences, c.result.curves) << c.text;
    // The value has to be lower-case "true" or "false" once trimmed; "TRUE" is an error. A later
    // "false" takes back an earlier "true".
    EXPECT_EQ(o.sessionTicketsDisabled, c.result.noTickets) << c.text;
    EXPECT_EQ(o.dynamicRecordSizingDisabled, c.result.noDynamicRecords) << c.text;
  }
}

TEST(ApplyCustom, ListsReplaceEarlierLists) {
  TlsOptions o;
  // An Error converts to true when there is one, so ASSERT_FALSE means that the string applied.
  ASSERT_FALSE(applyCustom("ciphersuites: rsa-aes_128_cbc_sha, rsa-aes_256_cbc_sha", o));
  // The second list is shorter than the first, so both an append and a partial overwrite would
  // leave extra codes behind.
  ASSERT_FALSE(applyCustom("ciphersuites: ecdhe_ecdsa-chacha20_poly1305_sha256", o));
  EXPECT_EQ(o.cipherSuites, Suites{0xCCA9});
}

}  // namespace
}  // namespace qm
