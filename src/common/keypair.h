// Key pair decoding: certificate and (possibly encrypted) key texts become a TLS certificate.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ossl.h"

namespace qm {

// A certificate with its chain and private key, ready for SSL_CTX_use_cert_and_key.
struct Certificate {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // the certificates after the leaf, in the order given
  EvpPkeyPtr key;
};

// Asked for a pass phrase when an encrypted key comes with an empty one.
using PassphraseCallback = std::function<Result<std::string>()>;

// Decodes the first PEM block of keyPem (decrypting a "DEK-Info" or "ENCRYPTED PRIVATE KEY"
// block with passphrase), then parses the pair: the chain from every CERTIFICATE block of
// certPem, the key from the first private-key block, refused when it does not fit the leaf.
// A wrong pass phrase gives exactly "x509: decryption password incorrect".
Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                                const PassphraseCallback& callback = nullptr);

// The key as an unencrypted PKCS#8 "PRIVATE KEY" PEM block, which the pair parse reads back.
Result<std::string> unencryptedKeyPem(EVP_PKEY* key);

// The pair parse alone, over unencrypted texts.
Result<Certificate> parseKeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace qm
