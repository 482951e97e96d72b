// Matching a client certificate's names against the identity rules of a listen side.
#include "tunnel/tls/identity.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/strings.h"

namespace qm {
namespace {

// An absent list and an empty one both come out empty here, so the difference survives only in
// anyCertificate_, which the constructor takes from the rules themselves.
std::vector<std::string> listed(const Extra<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

bool listedIn(const std::vector<std::string>& values, std::string_view name) {
  return std::find(values.begin(), values.end(), name) != values.end();
}

// Every entry of the subject with this attribute, as UTF-8.
bool subjectMatches(X509* cert, int nid, const std::vector<std::string>& values) {
  if (values.empty()) return false;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The search starts at -1 and resumes after entry i, so a subject with several units has each
  // one tried; a negative index ends it.
  for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(subject, nid, i)) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    // A value that cannot be converted is passed over, and a later entry can still match.
    if (len < 0) continue;
    const bool found = listedIn(values, std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len)));
    // The compared view points into this buffer, so it is freed only after the comparison.
    OPENSSL_free(utf8);
    if (found) return true;
  }
  return false;
}

// The length comes from the ASN.1 string, not from a terminator, so a NUL byte inside a name stays
// visible to the caller. The view borrows from the decoded names.
std::string_view ia5Text(const ASN1_IA5STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

}  // namespace

// A single list given empty already makes anyCertificate_ false; if no other list has values, no
// certificate matches.
IdentityRules::IdentityRules(const AllowRules& allow)
    : anyCertificate_(!allow.CN && !allow.OU && !allow.DNS && !allow.URI && !allow.Email),
      cn_(listed(allow.CN)),
      ou_(listed(allow.OU)),
      uri_(listed(allow.URI)),
      email_(listed(allow.Email)) {
  for (const std::string& pattern : listed(allow.DNS)) {
    const std::string lower = toLowerAscii(pattern);
    if (lower.starts_with("*.")) {
      // "*.example.com" is kept as ".example.com" with wildcard set.
      dns_.push_back({lower.substr(1), true});
    } else {
      dns_.push_back({lower, false});
    }
  }
}

bool IdentityRules::matches(X509* cert) const {
  // This comes before the null check, so without any list even a null cert matches.
  if (anyCertificate_) return true;
  if (!cert) return false;
  if (subjectMatches(cert, NID_commonName, cn_) || subjectMatches(cert, NID_organizationalUnitName, ou_)) return true;
  if (dns_.empty() && uri_.empty() && email_.empty()) return false;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null stands for a missing extension as well as one that does not decode; neither can match.
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_URI && listedIn(uri_, ia5Text(name->d.uniformResourceIdentifier))) return true;
    if (name->type == GEN_EMAIL && listedIn(email_, ia5Text(name->d.rfc822Name))) return true;
    if (name->type != GEN_DNS) continue;
    // A name holding a star or a NUL byte names no one host; it matches no rule.
    const std::string dns = toLowerAscii(ia5Text(name->d.dNSName));
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
    if (dns.find_first_of(std::string_view("*\0", 2)) != std::string::npos) continue;
    // With the 12-character suffix ".example.com", "a.example.com" matches: its first dot is at 1,
    // and 13 - 12 = 1. "a.b.example.com" fails, as its first dot is also at 1 but 15 - 12 = 3.
    for (const DnsRule& rule : dns_) {
      if (!rule.wildcard) {
        if (dns == rule.name) return true;
        continue;
      }
      // One whole label in place of the star: something before the suffix, and no dot in it.
      if (dns.size() > rule.name.size() && dns.ends_with(rule.name) &&
          dns.find('.') == dns.size() - rule.name.size()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace qm
