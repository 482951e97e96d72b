// Custom TLS settings: the settings string of a tunnel side and the cipher-suite name table.
#include "tunnel/tls/settings.h"

#include <array>

#include "common/strings.h"

namespace qm {

// Keys must be lower case, because applyCipherSuites lowers the text before it looks a name up.
// The values are the two-byte suite numbers of the TLS wire format, which cipherList in
// context.cpp splits into bytes to find OpenSSL's own name.
const std::map<std::string, uint16_t, std::less<>> cipherSuiteNames = {
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
};

namespace {

struct Named {
  std::string_view name;
  uint16_t number;
};

// These numbers go unchanged to OpenSSL's protocol version calls. None is 0, which applyOptions
// reads as not set.
constexpr std::array<Named, 5> kVersions{{
    {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302}, {"tls1.2", 0x0303}, {"tls1.3", 0x0304}}};

// groupList in context.cpp maps the same four numbers to OpenSSL's names and drops a number it
// does not list, so a new curve has to be added in both places.
constexpr std::array<Named, 4> kCurves{{{"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}}};

// The comparison is exact; callers lower the name first.
template <size_t N>
std::optional<uint16_t> lookup(const std::array<Named, N>& table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.number;
  }
  return std::nullopt;
}

Error invalid(std::string_view setting, std::string_view value) {
  return Error::fromText("Invalid custom setting: \"" + std::string(setting) + ": " + std::string(value) + "\"");
}

// Items are owned copies, so callers may pass a temporary text. Empty items are not filtered out
// here: a suite or curve list then fails its lookup, while alpnWire skips an empty protocol.
std::vector<std::string> listItems(std::string_view value) {
  std::vector<std::string> items;
  for (std::string_view item : split(value, ",")) items.emplace_back(trimSpace(item));
  return items;
}

// Only the lookup uses the lowered text; the error quotes the value as given, and target keeps its
// old value on failure.
Error applyVersion(std::string_view setting, std::string_view value, uint16_t& target) {
  auto number = lookup(kVersions, toLowerAscii(value));
  if (!number) return invalid(setting, value);
  target = *number;
  return {};
}

Error applyCipherSuites(std::string_view value, TlsOptions& options) {
  // Collected apart and moved in at the end, so one unknown name leaves the earlier list
  // untouched. A later valid entry replaces the list rather than adding to it.
  std::vector<uint16_t> suites;
  for (const std::string& name : listItems(toLowerAscii(value))) {
    auto it = cipherSuiteNames.find(name);
    if (it == cipherSuiteNames.end()) return invalid("cipherSuites", name);
    suites.push_back(it->second);
  }
  options.cipherSuites = std::move(suites);
  return {};
}

Error applyCurves(std::string_view value, TlsOptions& options) {
  std::vector<uint16_t> curves;
  for (const std::string& name : listItems(value)) {
    // Lowered item by item, so the error shows the curve as it was typed, whereas a refused suite
    // is shown in lower case.
    auto number = lookup(kCurves, toLowerAscii(name));
    if (!number) return invalid("CurvePreferences", name);
    curves.push_back(*number);
  }
  options.curvePreferences = std::move(curves);
  return {};
}

// Case matters here, unlike for versions, suites and curves: "True" is refused and target stays as
// it was.
Error applySwitch(std::string_view setting, std::string_view value, bool& target) {
  if (value == "true")
    target = true;
  else if (value == "false")
    target = false;
  else
    return invalid(setting, value);
  return {};
}

// Expects a key already trimmed and lowered by applyCustom. The mixed-case names passed on serve
// the error messages only.
Error applyEntry(std::string_view key, std::string_view value, TlsOptions& options) {
  if (key == "maxversion") return applyVersion("maxVersion", value, options.maxVersion);
  if (key == "minversion") return applyVersion("minVersion", value, options.minVersion);
  if (key == "nextprotos") {
    // Case is kept because ALPN names are compared byte for byte.
    options.nextProtos = listItems(value);
    return {};
  }
  if (key == "ciphersuites") return applyCipherSuites(value, options);
  if (key == "curvepreferences") return applyCurves(value, options);
  if (key == "sessionticketsdisabled") return applySwitch("SessionTicketsDisabled", value, options.sessionTicketsDisabled);
  if (key == "dynamicrecordsizingdisabled") {
    return applySwitch("DynamicRecordSizingDisabled", value, options.dynamicRecordSizingDisabled);
  }
  return Error::fromText("Unknown custom setting: \"" + std::string(key) + "\"");
}

}  // namespace

// Entries apply in order up to the first error. "minVersion: tls1.2; foo: 1; maxVersion: tls1.3"
// sets minVersion to 0x0303, returns the unknown setting error for "foo" and never reaches
// maxVersion.
Error applyCustom(std::string_view text, TlsOptions& options) {
  for (std::string_view entry : split(text, ";")) {
    const size_t colon = entry.find(':');
    // Text without a colon is skipped without an error, which also covers the blank piece after a
    // closing semicolon.
    if (colon == std::string_view::npos) continue;
    const std::string key = toLowerAscii(trimSpace(entry.substr(0, colon)));
    // Only the first colon separates key from value, so a value may hold further colons.
    if (Error err = applyEntry(key, trimSpace(entry.substr(colon + 1)), options)) return err;
  }
  return {};
}

}  // namespace qm
