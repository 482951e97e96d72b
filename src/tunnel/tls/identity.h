// Client identity rules compiled once per listener, and their match against a client certificate.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "config/model.h"

namespace qm {

class IdentityRules {
 public:
  explicit IdentityRules(const AllowRules& allow);

  // True when cert matches one listed value: a common name of the subject against cn, an
  // organisational unit against ou, a DNS, URI or e-mail name of the subject alternative names
  // against dns, uri and email. Exact, except that DNS names are compared without regard to
  // ASCII case and "*.example.com" stands for one more label. With no list given at all, any
  // certificate matches; a list given empty adds nothing.
  bool matches(X509* cert) const;

 private:
  struct DnsRule {
    std::string name;  // lower case; for a wildcard the part after the star, dot included
    bool wildcard = false;
  };

  bool anyCertificate_ = false;
  std::vector<std::string> cn_, ou_, uri_, email_;
  std::vector<DnsRule> dns_;
};

}  // namespace qm
