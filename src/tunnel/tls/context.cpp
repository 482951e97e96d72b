// The one place where a tunnel side's loaded texts and settings become an OpenSSL SSL_CTX.
#include "tunnel/tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <optional>

#include "common/certpool.h"
#include "common/keypair.h"
#include "common/pemcrypt.h"
#include "tunnel/tls/identity.h"
#include "tunnel/tls/pinning.h"

namespace qm {
namespace {

// Forward secrecy and AEAD only, unless the settings string names suites.
constexpr const char* kDefaultCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char kSessionIdContext[] = "quillmoor";

// What the callbacks of a context need; owned by the context through its ex_data.
struct ContextExtras {
  bool server = false;
  bool verifyChain = true;  // the library's chain check runs before the pin check
  bool pinned = false;
  std::vector<CertItem> pins;
  std::string failureText;
  std::string alpn;                 // the server's protocols in wire form, by preference
  std::vector<Certificate> pairs;   // every decodable pair, the first one the default
  std::optional<IdentityRules> allow;  // checked after the chain and the pin
};

void freeExtras(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<ContextExtras> owned(static_cast<ContextExtras*>(ptr));
}

int extrasIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeExtras);
  return index;
}

// Set on an SSL whose peer the pin check refused.
int pinRefusedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Set on an SSL whose client the identity rules refused, with the certificate they refused (none
// for a client that sent none): the library keeps no peer certificate that failed verification.
struct Refusal {
  X509Ptr cert;
};

void freeRefusal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<Refusal> owned(static_cast<Refusal*>(ptr));
}

int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
  return index;
}

const Refusal* refusalOf(const SSL* ssl) { return static_cast<const Refusal*>(SSL_get_ex_data(ssl, refusalIndex())); }

void noteRefusal(SSL* ssl, X509* cert) {
  if (refusalOf(ssl)) return;
  auto refusal = std::make_unique<Refusal>();
  if (cert && X509_up_ref(cert) == 1) refusal->cert.reset(cert);
  if (SSL_set_ex_data(ssl, refusalIndex(), refusal.get())) refusal.release();
}

ContextExtras* extrasOf(const SSL_CTX* ctx) {
  return static_cast<ContextExtras*>(SSL_CTX_get_ex_data(ctx, extrasIndex()));
}

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Replaces the library's verification of a peer that sent certificates: the chain check where
// the side's policy asks for it, the pin check, then the client identity rules. A refusal by
// the pin and one by the identity rules both abort with bad_certificate, the library's alert
// for a rejected certificate.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  const auto* extras = static_cast<const ContextExtras*>(arg);
  if (extras->verifyChain && X509_verify_cert(store) <= 0) return 0;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (extras->pinned) {
    const std::string der = derOf(X509_STORE_CTX_get0_cert(store));
    std::vector<std::string_view> peer;
    if (!der.empty()) peer.push_back(der);
    if (checkPeerPin(peer, extras->pins, extras->failureText)) {
      if (ssl) SSL_set_ex_data(ssl, pinRefusedIndex(), const_cast<ContextExtras*>(extras));
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
  }
  if (extras->allow && !extras->allow->matches(X509_STORE_CTX_get0_cert(store))) {
    if (ssl) noteRefusal(ssl, X509_STORE_CTX_get0_cert(store));
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// --- certificates ---

Error useCertificate(SSL_CTX* ctx, SSL* ssl, const Certificate& pair) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& c : pair.chain) sk_X509_push(chain, c.get());
  const int ok = ctx ? SSL_CTX_use_cert_and_key(ctx, pair.leaf.get(), pair.key.get(), chain, 1)
                     : SSL_use_cert_and_key(ssl, pair.leaf.get(), pair.key.get(), chain, 1);
  sk_X509_free(chain);
  return ok == 1 ? Error{} : opensslError("tls: failed to use certificate");
}

bool issuedByOneOf(const Certificate& pair, const STACK_OF(X509_NAME) * names) {
  auto issued = [&](X509* cert) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(names, i)) == 0) return true;
    }
    return false;
  };
  if (issued(pair.leaf.get())) return true;
  for (const auto& c : pair.chain) {
    if (issued(c.get())) return true;
  }
  return false;
}

// With several pairs: the server takes the first whose certificate names the requested server
// name, the client the first issued by a CA the server accepts; else the first pair stays.
int selectCertificate(SSL* ssl, void* arg) {
  const auto* extras = static_cast<const ContextExtras*>(arg);
  if (extras->pairs.size() < 2) return 1;
  const Certificate* choice = nullptr;
  if (extras->server) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    for (const auto& pair : extras->pairs) {
      if (name && X509_check_host(pair.leaf.get(), name, 0, 0, nullptr) == 1) {
        choice = &pair;
        break;
      }
    }
  } else if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl); names && sk_X509_NAME_num(names) > 0) {
    for (const auto& pair : extras->pairs) {
      if (issuedByOneOf(pair, names)) {
        choice = &pair;
        break;
      }
    }
  }
  if (!choice || choice == &extras->pairs.front()) return 1;
  SSL_certs_clear(ssl);
  if (Error err = useCertificate(nullptr, ssl, *choice)) return 0;
  return 1;
}

void loadPairs(const List<CertKeyPair>& certs, ContextExtras& extras, ContextBuild& b) {
  if (!certs) return;
  for (size_t i = 0; i < certs->size(); ++i) {
    const CertKeyPair& pair = (*certs)[i];
    auto decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (decoded.error) {
      b.badPairs.push_back({i, pair.CertFile, decoded.error});
      continue;
    }
    if (extras.pairs.empty()) {
      if (Error err = useCertificate(b.ctx.get(), nullptr, decoded.value)) {
        b.badPairs.push_back({i, pair.CertFile, err});
        continue;
      }
    }
    extras.pairs.push_back(std::move(decoded.value));
  }
  SSL_CTX_set_cert_cb(b.ctx.get(), selectCertificate, &extras);
}

// The pool of the side's CA texts; items adding no certificate are listed in b.badCaFiles.
// Every certificate of a CA file is a trust anchor: a file holding only an intermediate, or a
// peer's own certificate, ends the chain there. Time, purpose and name checks stay as they are.
CertPool caPool(const List<CertItem>& items, ContextBuild& b) {
  CertPool pool;
  X509_STORE_set_flags(pool.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (!items) return pool;
  for (const CertItem& item : *items) {
    if (appendCertsFromPem(pool, item.CertPem) == 0) b.badCaFiles.push_back(item.CertFile);
  }
  return pool;
}

// --- custom settings ---

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;  // not expressible on the wire
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

bool alpnOffers(const unsigned char* list, unsigned int len, std::string_view proto) {
  for (unsigned int i = 0; i < len;) {
    const unsigned int n = list[i];
    if (i + 1 + n > len) return false;
    if (std::string_view(reinterpret_cast<const char*>(list + i + 1), n) == proto) return true;
    i += 1 + n;
  }
  return false;
}

// The server's first protocol that the client offers; an h2 server lets an http/1.1-only
// client in without a protocol, any other mismatch fails with no_application_protocol.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* extras = static_cast<const ContextExtras*>(arg);
  const auto* own = reinterpret_cast<const unsigned char*>(extras->alpn.data());
  bool h2 = false;
  for (size_t i = 0; i < extras->alpn.size();) {
    const unsigned char n = own[i];
    const std::string_view proto(extras->alpn.data() + i + 1, n);
    if (alpnOffers(in, inlen, proto)) {
      *out = own + i + 1;
      *outlen = n;
      return SSL_TLSEXT_ERR_OK;
    }
    h2 = h2 || proto == "h2";
    i += 1 + n;
  }
  if (h2 && alpnOffers(in, inlen, "http/1.1")) return SSL_TLSEXT_ERR_NOACK;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// OpenSSL's names of the TLS 1.2 suites; numbers this build does not know are left out.
std::string cipherList(SSL_CTX* ctx, const std::vector<uint16_t>& suites) {
  SslPtr probe(SSL_new(ctx));
  std::string list;
  for (uint16_t suite : suites) {
    const unsigned char wire[2] = {static_cast<unsigned char>(suite >> 8), static_cast<unsigned char>(suite)};
    const SSL_CIPHER* cipher = probe ? SSL_CIPHER_find(probe.get(), wire) : nullptr;
    if (!cipher) continue;
    if (!list.empty()) list += ":";
    list += SSL_CIPHER_get_name(cipher);
  }
  return list;
}

std::string groupList(const std::vector<uint16_t>& curves) {
  static constexpr std::array<std::pair<uint16_t, const char*>, 4> names{
      {{23, "P-256"}, {24, "P-384"}, {25, "P-521"}, {29, "X25519"}}};
  std::string list;
  for (uint16_t curve : curves) {
    for (const auto& [number, name] : names) {
      if (number != curve) continue;
      if (!list.empty()) list += ":";
      list += name;
    }
  }
  return list;
}

// Versions, suites and groups the library refuses are left to fail the handshake.
void applyOptions(SSL_CTX* ctx, const TlsOptions& options, ContextExtras& extras) {
  SSL_CTX_set_min_proto_version(ctx, options.minVersion ? options.minVersion : TLS1_2_VERSION);
  if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
  // Without a TLS 1.2 suite of this build the list keeps the TLS 1.3 suites alone.
  SSL_CTX_set_cipher_list(ctx, options.cipherSuites ? cipherList(ctx, *options.cipherSuites).c_str() : kDefaultCipherList);
  if (options.curvePreferences) SSL_CTX_set1_groups_list(ctx, groupList(*options.curvePreferences).c_str());
  if (options.nextProtos) {
    extras.alpn = alpnWire(*options.nextProtos);
    if (extras.alpn.empty()) {
      // nothing to offer or to choose from
    } else if (extras.server) {
      SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &extras);
    } else {
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(extras.alpn.data()),
                              static_cast<unsigned int>(extras.alpn.size()));
    }
  }
  if (options.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (extras.server) SSL_CTX_set_num_tickets(ctx, 0);  // TLS 1.3 would still issue stateful ones
  } else if (extras.server) {
    // One ticket resumes the next connection; OpenSSL's default of two doubles the ticket
    // work of every full TLS 1.3 handshake.
    SSL_CTX_set_num_tickets(ctx, 1);
  }
  // Record sizes are the stream's business: it starts small and grows unless
  // dynamicrecordsizingdisabled is set (options.dynamicRecordSizingDisabled).
  clearOpensslErrors();
}

// A fresh context with the extras attached; b.error is set when OpenSSL cannot make one.
ContextExtras* newContext(ContextBuild& b, bool server) {
  initTls();
  b.ctx.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!b.ctx) {
    b.error = opensslError("tls: cannot create context");
    return nullptr;
  }
  auto extras = std::make_unique<ContextExtras>();
  extras->server = server;
  if (!SSL_CTX_set_ex_data(b.ctx.get(), extrasIndex(), extras.get())) {
    b.error = opensslError("tls: cannot create context");
    b.ctx.reset();
    return nullptr;
  }
  SSL_CTX_set_mode(b.ctx.get(),
                   SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return extras.release();
}

void applyCustomTo(const std::string& custom, ContextExtras& extras, ContextBuild& b) {
  b.customError = applyCustom(custom, b.options);
  applyOptions(b.ctx.get(), b.options, extras);
}

enum class ClientPolicy { None, Request, Any, Optional, Required };

ClientPolicy policyOf(const std::string& clientAuth) {
  if (clientAuth == "request") return ClientPolicy::Request;
  if (clientAuth == "any") return ClientPolicy::Any;
  if (clientAuth == "optional") return ClientPolicy::Optional;
  if (clientAuth == "required") return ClientPolicy::Required;
  return ClientPolicy::None;
}

void setClientPolicy(SSL_CTX* ctx, ClientPolicy policy, ContextExtras& extras) {
  if (policy == ClientPolicy::None) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  const bool require = policy == ClientPolicy::Any || policy == ClientPolicy::Required;
  extras.verifyChain = policy == ClientPolicy::Optional || policy == ClientPolicy::Required;
  // A pinned side, and one with identity rules, refuses a client without a certificate; the
  // library does that for us (certificate_required under TLS 1.3, handshake_failure before).
  int mode = SSL_VERIFY_PEER;
  if (require || extras.pinned || extras.allow) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, &extras);
}

void installPin(const List<CertItem>& pins, std::string_view failureText, ContextExtras& extras) {
  extras.pinned = true;
  if (pins) extras.pins = *pins;
  extras.failureText = failureText;
}

bool isIpLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool queueSays(const std::vector<unsigned long>& codes, int reason) {
  for (unsigned long code : codes) {
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == reason) return true;
  }
  return false;
}

}  // namespace

void initTls() {
  static std::once_flag once;
  std::call_once(once, [] {
    loadCryptoProviders();
    OPENSSL_init_ssl(0, nullptr);
    extrasIndex();
    pinRefusedIndex();
    refusalIndex();
    clearOpensslErrors();
  });
}

ContextBuild buildServerContext(const TCPListen& listen) {
  ContextBuild b;
  ContextExtras* extras = newContext(b, true);
  if (!extras) return b;
  SSL_CTX* ctx = b.ctx.get();
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  // Resumption is by ticket alone. A server-side session cache would hold up to 20,480
  // sessions (with their peer certificates) and take a shared lock on every full handshake,
  // and it is swept under that lock every 255 handshakes.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  loadPairs(listen.Certs, *extras, b);
  const ClientPolicy policy = policyOf(listen.ClientAuth);
  if (listen.CADatas && !listen.CADatas->empty()) {
    CertPool pool = caPool(listen.CADatas, b);
    for (const auto& cert : pool.certs) SSL_CTX_add_client_CA(ctx, cert.get());
    SSL_CTX_set_cert_store(ctx, pool.store.release());
  } else if (policy == ClientPolicy::Optional || policy == ClientPolicy::Required) {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (listen.ClientVerify == "cert") installPin(listen.CADatas, kClientPinFailure, *extras);
  if (listen.Allow) extras->allow.emplace(*listen.Allow);
  setClientPolicy(ctx, policy, *extras);
  applyCustomTo(listen.Custom, *extras, b);

  if (extras->pairs.empty()) b.error = Error::fromText("tls: no server certificate could be loaded");
  // Validation refuses these; rules that would go unenforced never serve.
  if (listen.Allow && policy != ClientPolicy::Optional && policy != ClientPolicy::Required) {
    b.error = Error::fromText("tls: client identity rules need client-auth optional or required");
  }
  clearOpensslErrors();
  return b;
}

ContextBuild buildClientContext(const TCPConnect& connect) {
  ContextBuild b;
  ContextExtras* extras = newContext(b, false);
  if (!extras) return b;
  SSL_CTX* ctx = b.ctx.get();

  const bool verify = connect.ServerVerify != "skip";
  loadPairs(connect.Certs, *extras, b);
  if (verify) {
    if (connect.CACerts && !connect.CACerts->empty()) {
      CertPool pool = caPool(connect.CADatas, b);
      SSL_CTX_set_cert_store(ctx, pool.store.release());
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (connect.ServerVerify == "cert") {
      installPin(connect.CADatas, kServerPinFailure, *extras);
      SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, extras);
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  applyCustomTo(connect.Custom, *extras, b);
  clearOpensslErrors();
  return b;
}

Error prepareClientSsl(SSL* ssl, const TCPConnect& connect) {
  const std::string& name = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
  const bool verify = connect.ServerVerify != "skip";
  Error err;
  if (name.empty()) {
    if (verify) err = Error::fromText("tls: a server name or skipped verification is required");
  } else if (isIpLiteral(name)) {
    if (verify && !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())) {
      err = opensslError("tls: cannot set the address to verify");
    }
  } else {
    if (!SSL_set_tlsext_host_name(ssl, name.c_str())) {
      err = opensslError("tls: cannot set the server name");
    } else if (verify) {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (!SSL_set1_host(ssl, name.c_str())) err = opensslError("tls: cannot set the name to verify");
    }
  }
  clearOpensslErrors();
  return err;
}

Error handshakeError(SSL* ssl, std::string_view what) {
  const std::vector<unsigned long> codes = takeOpensslErrors();
  const ContextExtras* extras = extrasOf(SSL_get_SSL_CTX(ssl));
  // A side with identity rules has the library refuse a client without a certificate: the
  // rules' refusal, which only the error queue tells apart.
  const bool noCertificate = queueSays(codes, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE);
  if (extras && extras->allow && noCertificate) noteRefusal(ssl, nullptr);
  const auto* refusedBy = static_cast<const ContextExtras*>(SSL_get_ex_data(ssl, pinRefusedIndex()));
  if (refusedBy) return Error::fromText(refusedBy->failureText);
  // A pinned side has the library refuse a peer without a certificate; it is the pin's refusal.
  if (extras && extras->pinned && noCertificate) {
    return Error::fromText(extras->failureText);
  }
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    std::string text(what);
    if (!text.empty()) text += ": ";
    return Error::fromText(text + "certificate verify failed: " + X509_verify_cert_error_string(result));
  }
  return opensslErrorFrom(what, codes);
}

bool refusedByIdentityRules(const SSL* ssl) { return refusalOf(ssl) != nullptr; }

const X509* refusedCertificate(const SSL* ssl) {
  const Refusal* refusal = refusalOf(ssl);
  return refusal ? refusal->cert.get() : nullptr;
}

}  // namespace qm
