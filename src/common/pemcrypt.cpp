// Legacy PEM decryption (RFC 1423 as OpenSSL writes it) and PKCS#8 decryption.
#include "common/pemcrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ossl.h"

namespace qm {
namespace {

using CipherPtr = std::unique_ptr<EVP_CIPHER, OsslDeleter<EVP_CIPHER, EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OsslDeleter<X509_SIG, X509_SIG_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// One row per cipher that decryptPemBlock accepts. keySize is how many bytes cbcDecrypt derives
// from the password; blockSize is also the exact IV length the header must carry.
struct LegacyCipher {
  std::string_view name;  // as written in DEK-Info, and OpenSSL's name for it
  size_t keySize;
  size_t blockSize;
};

constexpr LegacyCipher kLegacyCiphers[] = {
    {"DES-CBC", 8, 8},
    {"DES-EDE3-CBC", 24, 8},
    {"AES-128-CBC", 16, 16},
    {"AES-192-CBC", 24, 16},
    {"AES-256-CBC", 32, 16},
};

// The match is exact and case-sensitive, so "aes-128-cbc" gives nullptr, which decryptPemBlock
// reports as an unknown encryption mode. The pointer leads into the static table and stays valid.
const LegacyCipher* findCipher(std::string_view name) {
  for (const auto& c : kLegacyCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Error incorrectPassword() { return Error::fromText(std::string(kIncorrectPassword)); }

// Takes both letter cases: "1aF0" gives the bytes 0x1a 0xf0. An odd length or any other character,
// a blank included, gives nullopt. Empty input gives an empty string, which the caller's IV size
// check then turns down.
std::optional<std::string> hexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The padding of the last block: n bytes of value n, 1 <= n <= block size.
Result<std::string> removePadding(std::string data, size_t blockSize) {
  // No password could make data of this length valid, so the error is kept apart from the
  // wrong-password one.
  if (data.empty() || data.size() % blockSize != 0) return {{}, Error::fromText("x509: invalid padding")};
  const size_t last = static_cast<unsigned char>(data.back());
  // With 8-byte blocks, data ending in 03 03 03 loses three bytes, and a final block of eight 08
  // bytes goes entirely. A wrong password can by chance leave a valid ending such as a single 01,
  // so success here does not prove the password right.
  if (last == 0 || last > blockSize || last > data.size()) return {{}, incorrectPassword()};
  for (size_t i = data.size() - last; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != last) return {{}, incorrectPassword()};
  }
  data.resize(data.size() - last);
  return {std::move(data), {}};
}

// Needs an iv of exactly one block, which decryptPemBlock has checked: the key derivation reads
// its first 8 bytes as the salt and the cipher reads all of it.
Result<std::string> cbcDecrypt(const LegacyCipher& spec, std::string_view password, const std::string& iv,
                               const std::string& data) {
  loadCryptoProviders();
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, std::string(spec.name).c_str(), nullptr));
  if (!cipher) return {{}, opensslError("x509: cipher " + std::string(spec.name) + " is not available")};
  // EVP_BytesToKey with MD5, one round, salted with the first 8 bytes of the IV.
  std::vector<unsigned char> key(spec.keySize);
  // The call returns the key length it derived, so any other number is a failure. The IV output is
  // null because the IV comes from the header, not from the password.
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()), 1,
                     key.data(), nullptr) != static_cast<int>(spec.keySize)) {
    return {{}, opensslError("x509: key derivation failed")};
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // EVP_DecryptUpdate may write up to a block more than it is given, hence the spare block; the
  // later resize cuts the string to the bytes really produced.
  std::string out(data.size() + spec.blockSize, '\0');
  int n = 0, tail = 0;
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  // OpenSSL's own padding check is switched off so that removePadding sees the raw last block and
  // can report a bad one as a wrong password.
  if (!ctx ||
      !EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, key.data(),
                          reinterpret_cast<const unsigned char*>(iv.data())) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_DecryptUpdate(ctx.get(), outBytes, &n, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) ||
      !EVP_DecryptFinal_ex(ctx.get(), outBytes + n, &tail)) {
    return {{}, opensslError("x509: decryption failed")};
  }
  out.resize(static_cast<size_t>(n + tail));
  return removePadding(std::move(out), spec.blockSize);
}

// Reasons with which PKCS8_decrypt reports bytes that a wrong pass phrase produced.
bool wrongPasswordReason(unsigned long code) {
  // Reason numbers are unique only within one OpenSSL library, so library and reason are compared
  // together.
  const int lib = ERR_GET_LIB(code), reason = ERR_GET_REASON(code);
  return (lib == ERR_LIB_PKCS12 && (reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR || reason == PKCS12_R_DECODE_ERROR)) ||
         (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT);
}

}  // namespace

bool isEncryptedPemBlock(const PemBlock& block) { return block.header("DEK-Info") != nullptr; }

// Header and body are checked before any decryption starts. For example, "AES-128-CBC," followed
// by 32 hex digits selects the row with a 16-byte key and yields a 16-byte IV, which passes the
// size check.
Result<std::string> decryptPemBlock(const PemBlock& block, std::string_view password) {
  const std::string* dek = block.header("DEK-Info");
  if (!dek) return {{}, Error::fromText("x509: no DEK-Info header in block")};
  const size_t comma = dek->find(',');
  if (comma == std::string::npos) return {{}, Error::fromText("x509: malformed DEK-Info header")};
  const LegacyCipher* spec = findCipher(std::string_view(*dek).substr(0, comma));
  if (!spec) return {{}, Error::fromText("x509: unknown encryption mode")};
  auto iv = hexDecode(std::string_view(*dek).substr(comma + 1));
  if (!iv) return {{}, Error::fromText("x509: malformed IV in DEK-Info header")};
  if (iv->size() != spec->blockSize) return {{}, Error::fromText("x509: incorrect IV size")};
  if (block.bytes.size() % spec->blockSize != 0) {
    return {{}, Error::fromText("x509: encrypted PEM data is not a multiple of the block size")};
  }
  return cbcDecrypt(*spec, password, *iv, block.bytes);
}

Result<std::string> decryptPkcs8Block(const PemBlock& block, std::string_view password) {
  loadCryptoProviders();
  auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  // The parser moves the pointer it is given past the bytes it read, so it works on the local p.
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(block.bytes.size())));
  if (!sig) return {{}, opensslError("x509: failed to parse encrypted private key")};
  const std::string pass(password);
  Pkcs8Ptr info(PKCS8_decrypt(sig.get(), pass.c_str(), static_cast<int>(pass.size())));
  if (!info) {
    // The codes are collected once because they serve twice: to look for a wrong password, and to
    // build the general message when none of them points to one.
    const auto codes = takeOpensslErrors();
    for (unsigned long code : codes) {
      if (wrongPasswordReason(code)) return {{}, incorrectPassword()};
    }
    return {{}, opensslErrorFrom("x509: failed to decrypt private key", codes)};
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and this function must free it. It holds the
  // decrypted key, so it is wiped as it is freed, after out has its copy.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return {{}, opensslError("x509: failed to encode private key")};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return {std::move(out), {}};
}

void loadCryptoProviders() {
  static std::once_flag once;
  // Static so that the exit handler below can reach it: std::atexit takes a plain function
  // pointer, which rules out a capturing lambda.
  static OSSL_PROVIDER* providers[2];
  std::call_once(once, [] {
    // Loaded for the life of the process; loading "legacy" alone would hide the default one.
    providers[0] = OSSL_PROVIDER_load(nullptr, "legacy");
    providers[1] = OSSL_PROVIDER_load(nullptr, "default");
    // A provider that fails to load is not reported here. A cipher missing for that reason shows
    // up when cbcDecrypt tries to fetch it.
    clearOpensslErrors();
    // Handed back before OpenSSL's own clean-up at exit (registered earlier, so run later),
    // which otherwise leaves the loaded providers' tables behind.
    std::atexit([] {
      for (OSSL_PROVIDER* p : providers) {
        if (p) OSSL_PROVIDER_unload(p);
      }
    });
  });
}

}  // namespace qm
