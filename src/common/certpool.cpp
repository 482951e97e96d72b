// Certificate pools from PEM texts.
#include "common/certpool.h"

#include "common/pem.h"

namespace qm {

// Walks the PEM text block by block, each decode resuming where the last one stopped, and puts
// every usable certificate in both the store and the ordered list.
size_t appendCertsFromPem(CertPool& pool, std::string_view text) {
  size_t added = 0;
  for (PemDecoded d = pemDecode(text); d.block; d = pemDecode(d.rest)) {
    if (d.block->type != "CERTIFICATE" || !d.block->headers.empty()) continue;
    auto* p = reinterpret_cast<const unsigned char*>(d.block->bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(d.block->bytes.size())));
    // The store takes its own reference, so cert is still ours to move into the list.
    if (!cert || !X509_STORE_add_cert(pool.store.get(), cert.get())) continue;
    pool.certs.push_back(std::move(cert));
    ++added;
  }
  clearOpensslErrors();
  return added;
}

}  // namespace qm
