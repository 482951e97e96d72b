// The facts of a client's TLS handshake for a version 2 PROXY header.
#include "tunnel/proxy/tlsfacts.h"

#include <openssl/x509.h>

#include <memory>

namespace qm {
namespace {

struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The subject's first common name as UTF-8; empty when it has none or it cannot be converted.
std::string commonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* raw = nullptr;
  const int length = ASN1_STRING_to_UTF8(&raw, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  const std::unique_ptr<unsigned char, OpensslFree> utf8(raw);
  if (length < 0) return {};
  return {reinterpret_cast<const char*>(utf8.get()), static_cast<size_t>(length)};
}

}  // namespace

ProxyTls proxyTlsOf(const SSL* ssl) {
  ProxyTls tls;
  const unsigned char* protocol = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &size);
  if (protocol) tls.alpn.assign(reinterpret_cast<const char*>(protocol), size);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) tls.serverName = name;
  tls.version = SSL_get_version(ssl);
  tls.cipher = SSL_get_cipher_name(ssl);
  // A resumed session still holds the certificate its first handshake was given.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    tls.clientCommonName = commonName(cert);
    tls.certInSession = true;
    tls.certOnConnection = SSL_session_reused(ssl) == 0;
    tls.verified = SSL_get_verify_result(ssl) == X509_V_OK;
  }
  return tls;
}

}  // namespace qm
