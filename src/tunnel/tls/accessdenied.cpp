// Sending access_denied ourselves: OpenSSL 3.0 maps every verification failure to an alert of
// its own choice, and access_denied is none of them.
#include "tunnel/tls/accessdenied.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/ossl.h"

namespace qm {
namespace {

constexpr unsigned char kFatal = 2;
constexpr unsigned char kAccessDenied = 49;
constexpr unsigned char kAlertType = 21;
constexpr unsigned char kApplicationDataType = 23;
constexpr size_t kTagSize = 16;

// The server's first application traffic secret: in TLS 1.3 the server's alerts after its
// Finished, a refused client certificate among them, are sealed with it.
struct TrafficSecret {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  size_t size = 0;
};

void freeSecret(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* secret = static_cast<TrafficSecret*>(ptr);
  if (!secret) return;
  OPENSSL_cleanse(secret->bytes.data(), secret->bytes.size());
  delete secret;
}

int secretIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSecret);
  return index;
}

// Set on an SSL whose client the identity rules refused.
int deniedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void dropSecret(SSL* ssl) {
  freeSecret(nullptr, SSL_get_ex_data(ssl, secretIndex()), nullptr, 0, 0, nullptr);
  SSL_set_ex_data(ssl, secretIndex(), nullptr);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "SERVER_TRAFFIC_SECRET_0 <client random> <secret>", both in hex.
void keepSecret(const SSL* constSsl, const char* line) {
  constexpr std::string_view label = "SERVER_TRAFFIC_SECRET_0 ";
  std::string_view text(line);
  if (!text.starts_with(label)) return;
  text.remove_prefix(label.size());
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return;
  text.remove_prefix(space + 1);
  if (text.size() % 2 != 0 || text.size() / 2 > EVP_MAX_MD_SIZE) return;
  auto secret = std::make_unique<TrafficSecret>();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return;
    secret->bytes[secret->size++] = static_cast<unsigned char>(hi << 4 | lo);
  }
  SSL* ssl = const_cast<SSL*>(constSsl);  // the callback's own connection, ours to change
  dropSecret(ssl);
  if (SSL_set_ex_data(ssl, secretIndex(), secret.get())) secret.release();
}

bool emptyCertificateList(const unsigned char* msg, size_t len, bool tls13) {
  size_t at = 4;  // type and length of the handshake message
  if (tls13) {
    if (len < at + 1) return false;
    at += 1 + msg[at];  // certificate_request_context
  }
  if (len < at + 3) return false;
  return msg[at] == 0 && msg[at + 1] == 0 && msg[at + 2] == 0;
}

// A client that answers the certificate request with no certificate: refused before the
// library turns it down with an alert of its own.
void watchMessages(int writing, int version, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  if (writing || contentType != SSL3_RT_HANDSHAKE || len < 1) return;
  const auto* msg = static_cast<const unsigned char*>(buf);
  if (msg[0] != SSL3_MT_CERTIFICATE || !emptyCertificateList(msg, len, version == TLS1_3_VERSION)) return;
  sendAccessDenied(ssl);
}

// The callbacks are needed during the handshake only: the relay's records pass without them.
void endOfHandshake(const SSL* constSsl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL* ssl = const_cast<SSL*>(constSsl);
  dropSecret(ssl);
  SSL_set_msg_callback(ssl, nullptr);
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// HKDF-Expand-Label(secret, label, "", out.size()) of TLS 1.3.
bool expandLabel(const EVP_MD* md, const TrafficSecret& secret, std::string_view label, unsigned char* out,
                 size_t size) {
  std::string info;
  info.push_back(static_cast<char>(size >> 8));
  info.push_back(static_cast<char>(size & 0xff));
  info.push_back(static_cast<char>(6 + label.size()));
  info += "tls13 ";
  info += label;
  info.push_back(0);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t outLen = size;
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(ctx.get(), md) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.bytes.data(), static_cast<int>(secret.size)) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out, &outLen) == 1 && outLen == size;
}

// The alert as the first record under the server's application keys (sequence number 0: the
// server has sent nothing under them while it waits for the client's certificate).
bool sealTls13(SSL* ssl, std::string& record) {
  const auto* secret = static_cast<const TrafficSecret*>(SSL_get_ex_data(ssl, secretIndex()));
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (!secret || !suite) return false;
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
  const int nid = SSL_CIPHER_get_cipher_nid(suite);
  // The AEADs with a 16-byte tag and a 12-byte nonce; the others keep the library's alert.
  if (!md || (nid != NID_aes_128_gcm && nid != NID_aes_256_gcm && nid != NID_chacha20_poly1305)) return false;
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(nid);
  if (!cipher) return false;
  const size_t keySize = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  std::array<unsigned char, 12> iv{};
  if (keySize > key.size() || !expandLabel(md, *secret, "key", key.data(), keySize) ||
      !expandLabel(md, *secret, "iv", iv.data(), iv.size())) {
    OPENSSL_cleanse(key.data(), key.size());
    return false;
  }
  const unsigned char inner[] = {kFatal, kAccessDenied, kAlertType};
  const unsigned char header[] = {kApplicationDataType, 3, 3, 0, sizeof inner + kTagSize};
  std::array<unsigned char, sizeof inner + kTagSize> sealed{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &n, header, sizeof header) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, inner, sizeof inner) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), sealed.data() + n, &tail) == 1 && n + tail == sizeof inner &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, sealed.data() + sizeof inner) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return false;
  record.assign(reinterpret_cast<const char*>(header), sizeof header);
  record.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return true;
}

}  // namespace

void prepareAccessDenied(SSL_CTX* ctx) {
  secretIndex();
  deniedIndex();
  SSL_CTX_set_keylog_callback(ctx, keepSecret);
  SSL_CTX_set_msg_callback(ctx, watchMessages);
  SSL_CTX_set_info_callback(ctx, endOfHandshake);
}

bool sendAccessDenied(SSL* ssl) {
  static char denied;
  SSL_set_ex_data(ssl, deniedIndex(), &denied);
  std::string record;
  const int version = SSL_version(ssl);
  if (version == TLS1_3_VERSION) {
    if (!sealTls13(ssl, record)) {
      clearOpensslErrors();
      return false;
    }
  } else {
    // Before TLS 1.3 the client's certificate comes before either side changes its cipher:
    // the alert goes in the clear.
    const unsigned char plain[] = {kAlertType, static_cast<unsigned char>(version >> 8),
                                   static_cast<unsigned char>(version & 0xff), 0, 2, kFatal, kAccessDenied};
    record.assign(reinterpret_cast<const char*>(plain), sizeof plain);
  }
  // The library's alert would follow with the same sequence number (under TLS 1.3 the same
  // nonce): it goes nowhere once ours is out.
  BioPtr nowhere(BIO_new(BIO_s_null()));
  // Below the library's handshake buffer, which holds nothing while it reads the client's flight.
  BIO* sink = SSL_get_wbio(ssl);
  while (sink && BIO_next(sink)) sink = BIO_next(sink);
  if (!nowhere || !sink ||
      BIO_write(sink, record.data(), static_cast<int>(record.size())) != static_cast<int>(record.size())) {
    clearOpensslErrors();
    return false;
  }
  (void)BIO_flush(sink);
  SSL_set0_wbio(ssl, nowhere.release());
  clearOpensslErrors();
  return true;
}

bool deniedAccess(const SSL* ssl) { return SSL_get_ex_data(ssl, deniedIndex()) != nullptr; }

}  // namespace qm
