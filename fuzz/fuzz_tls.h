// TLS helpers the fuzz targets share: a self-signed pair made in memory, and a handshake over
// a BIO pair, so that no target needs files or a network.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>

#include "common/ossl.h"

namespace qm::fuzz {

struct PemPair {
  std::string certPem;
  std::string keyPem;
  std::string certDer;
};

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A P-256 key and a self-signed certificate for "localhost", made once per process.
inline const PemPair& selfSigned() {
  static const PemPair pair = [] {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) std::abort();
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) std::abort();
    PemPair out;
    BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), cert.get());
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.certPem = bioText(certBio.get());
    out.keyPem = bioText(keyBio.get());
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    out.certDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }();
  return pair;
}

// Runs both handshakes over a BIO pair for a bounded number of rounds; true when both completed.
inline bool memoryHandshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
  SslPtr s(SSL_new(serverCtx)), c(SSL_new(clientCtx));
  if (!s || !c) std::abort();
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  bool sDone = false, cDone = false;
  for (int round = 0; round < 20 && !(sDone && cDone); ++round) {
    for (auto [ssl, done] : {std::pair{c.get(), &cDone}, std::pair{s.get(), &sDone}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
  }
  return sDone && cDone;
}

}  // namespace qm::fuzz
