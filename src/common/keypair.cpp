// Key pair decoding over OpenSSL, with legacy and PKCS#8 decryption of the key.
#include "common/keypair.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/pem.h"
#include "common/pemcrypt.h"

namespace qm {
namespace {

// Turns PEM texts into a Certificate whose private key is known to fit its leaf. X509KeyPair first
// lets keyInput reduce the key text to its first block, decrypted if necessary and encoded as PEM
// again; parseKeyPair then reads certificates and key and compares them. A failing step ends the
// work with its error, so a wrong pass phrase is reported before the certificate text is looked
// at. unencryptedKeyPem goes the other way and writes a key out as PEM.
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// "ENCRYPTED PRIVATE KEY" matches as well, so such a block is not skipped by parsePrivateKey;
// keyInput has to decrypt it beforehand.
bool isPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

Result<std::vector<X509Ptr>> parseCertificates(std::string_view certPem) {
  std::vector<X509Ptr> certs;
  std::vector<std::string> skipped;
  // Blocks are taken in text order, which makes the first certificate the leaf. One certificate
  // that does not parse fails the whole input.
  for (PemDecoded d = pemDecode(certPem); d.block; d = pemDecode(d.rest)) {
    if (d.block->type != "CERTIFICATE") {
      skipped.push_back(d.block->type);
      continue;
    }
    // d2i_X509 moves the pointer it is given, hence a separate variable.
    auto* p = reinterpret_cast<const unsigned char*>(d.block->bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(d.block->bytes.size())));
    if (!cert) return {{}, opensslError("tls: failed to parse certificate")};
    certs.push_back(std::move(cert));
  }
  // Skipped blocks matter only when no certificate was found; a text that mixes a key with
  // certificates is accepted.
  if (!certs.empty()) return {std::move(certs), {}};
  if (skipped.empty()) return {{}, Error::fromText("tls: failed to find any PEM data in certificate input")};
  if (skipped.size() == 1 && isPrivateKeyType(skipped[0])) {
    return {{}, Error::fromText("tls: found a private key rather than a certificate in the PEM for the certificate")};
  }
  return {{}, Error::fromText("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
                              "blocks of the following types: " + typeList(skipped))};
}

// Stops at the first private key block, even if that one fails to parse. Called through
// X509KeyPair the text holds at most one block, so skipping matters only for direct callers of
// parseKeyPair.
Result<EvpPkeyPtr> parsePrivateKey(std::string_view keyPem) {
  std::vector<std::string> skipped;
  for (PemDecoded d = pemDecode(keyPem); d.block; d = pemDecode(d.rest)) {
    if (!isPrivateKeyType(d.block->type)) {
      skipped.push_back(d.block->type);
      continue;
    }
    // PKCS#1, SEC 1 and PKCS#8 encodings alike, whatever the block's type says.
    auto* p = reinterpret_cast<const unsigned char*>(d.block->bytes.data());
    EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(d.block->bytes.size())));
    if (!key) return {{}, opensslError("tls: failed to parse private key")};
    return {std::move(key), {}};
  }
  if (skipped.empty()) return {{}, Error::fromText("tls: failed to find any PEM data in key input")};
  if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
    return {{}, Error::fromText("tls: found a certificate rather than a key in the PEM for the private key")};
  }
  return {{}, Error::fromText("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
                              "skipping PEM blocks of the following types: " + typeList(skipped))};
}

Error checkKeyFitsLeaf(X509* leaf, EVP_PKEY* key) {
  // Borrowed from the certificate, so it must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (!pub) return opensslError("tls: unknown public key algorithm");
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones, and a negative value when the types
  // differ or cannot be compared.
  switch (EVP_PKEY_eq(pub, key)) {
    case 1:
      return {};
    case 0:
      // Entries left by the comparison would otherwise turn up in the text of a later, unrelated
      // opensslError.
      clearOpensslErrors();
      return Error::fromText("tls: private key does not match public key");
    default:
      clearOpensslErrors();
      return Error::fromText("tls: private key type does not match public key type");
  }
}

// The key input of the pair parse: the first block of the key text, decrypted when encrypted.
Result<std::string> keyInput(std::string_view keyPem, std::string_view passphrase, const PassphraseCallback& callback) {
  PemDecoded d = pemDecode(keyPem);
  // Empty text and no error: parsePrivateKey then reports that the key input has no PEM data.
  if (!d.block) return {};
  PemBlock& block = *d.block;
  // Legacy encryption shows in the block's headers and keeps its type; PKCS#8 encryption shows in
  // the type itself.
  const bool legacy = isEncryptedPemBlock(block);
  if (!legacy && block.type != "ENCRYPTED PRIVATE KEY") return {pemEncode(block), {}};

  std::string password(passphrase);
  // The callback is asked only for an encrypted block with an empty pass phrase. Without a
  // callback, decryption is tried with the empty one.
  if (password.empty() && callback) {
    auto asked = callback();
    if (asked.error) return {{}, asked.error};
    password = std::move(asked.value);
  }
  PemBlock plain;
  if (legacy) {
    auto bytes = decryptPemBlock(block, password);
    if (bytes.error) return {{}, bytes.error};
    // The headers are left out on purpose: they describe the encryption, which is now gone.
    plain.type = block.type;
    plain.bytes = std::move(bytes.value);
  } else {
    auto bytes = decryptPkcs8Block(block, password);
    if (bytes.error) return {{}, bytes.error};
    plain.type = "PRIVATE KEY";
    plain.bytes = std::move(bytes.value);
  }
  return {pemEncode(plain), {}};
}

}  // namespace

Result<std::string> unencryptedKeyPem(EVP_PKEY* key) {
  // Secure memory is cleared when it is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) return {{}, opensslError("tls: cannot encode private key")};
  // A null cipher makes OpenSSL write the key unencrypted.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {{}, opensslError("tls: cannot encode private key")};
  }
  char* data = nullptr;
  // data points into the BIO and has no terminating NUL, so it is copied by size before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {std::string(data, static_cast<size_t>(size)), {}};
}

Result<Certificate> parseKeyPair(std::string_view certPem, std::string_view keyPem) {
  auto certs = parseCertificates(certPem);
  if (certs.error) return {{}, certs.error};
  auto key = parsePrivateKey(keyPem);
  if (key.error) return {{}, key.error};
  Certificate out;
  // front() is valid because parseCertificates returns an error rather than an empty list.
  out.leaf = std::move(certs.value.front());
  for (size_t i = 1; i < certs.value.size(); ++i) out.chain.push_back(std::move(certs.value[i]));
  if (Error err = checkKeyFitsLeaf(out.leaf.get(), key.value.get())) return {{}, err};
  out.key = std::move(key.value);
  return {std::move(out), {}};
}

Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                                const PassphraseCallback& callback) {
  auto input = keyInput(keyPem, passphrase, callback);
  if (input.error) return {{}, input.error};
  return parseKeyPair(certPem, input.value);
}

}  // namespace qm
