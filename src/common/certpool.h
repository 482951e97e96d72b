// A certificate pool filled from PEM texts, as the client and root CA pools of a TLS side.
#pragma once

#include <string_view>
#include <vector>

#include "common/ossl.h"

namespace qm {

struct CertPool {
  X509StorePtr store{X509_STORE_new()};
  std::vector<X509Ptr> certs;  // in the order added, for the acceptable-CA list
};

// Adds every "CERTIFICATE" block without headers that parses as X.509, skipping all other
// blocks; returns how many were added. The error queue is left empty.
size_t appendCertsFromPem(CertPool& pool, std::string_view text);

}  // namespace qm
