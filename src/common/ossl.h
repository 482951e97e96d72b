// Move-only owners for OpenSSL objects, and errors taken off OpenSSL's error queue.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm {

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE, X509_STORE_free>>;
inline void bioFreeAll(BIO* b) { BIO_free_all(b); }
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, bioFreeAll>>;

// One readable text from the entries on this thread's error queue (what, then the reasons),
// never empty; the queue is left empty.
Error opensslError(std::string_view what);

// The entries of this thread's error queue, oldest first; the queue is left empty.
std::vector<unsigned long> takeOpensslErrors();
// The text of opensslError for entries already taken off the queue.
Error opensslErrorFrom(std::string_view what, const std::vector<unsigned long>& codes);

// Drops whatever is left on this thread's error queue.
void clearOpensslErrors();

}  // namespace qm
