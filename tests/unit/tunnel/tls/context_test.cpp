// The context builder in real handshakes: two SSL objects over a BIO pair, no network.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "support/tlsfixtures.h"
#include "tunnel/tls/context.h"

namespace qm {
namespace {

using test::fixture;
using test::fixturePath;

// The certificate argument gets ".pem" appended while the key argument is a complete file name, so
// a test can join a certificate to a key that is not its own, as pairOf("server-ec",
// "client-ec.key") does. Paths and file texts are both filled in.
CertKeyPair pairOf(const std::string& name, const std::string& key, const std::string& pass = "") {
  return {fixturePath(name + ".pem"), fixturePath(key), fixture(name + ".pem"), fixture(key), pass};
}

// This overload names the item by its full fixture path, while the one taking a text keeps the
// name as given. A test that expects a plain name back in badCaFiles therefore has to use the
// other one.
CertItem caItem(const std::string& file) { return {fixturePath(file), fixture(file)}; }

CertItem caItem(const std::string& name, const std::string& text) { return {name, text}; }

// The defaults give an EC server certificate, no request for a client certificate and ca.pem as
// the client CA. CADatas carries the CA text and CACerts only the name, so tests that change what
// is trusted replace or extend CADatas.
TCPListen listenSide(const std::string& clientAuth = "", const std::string& clientVerify = "",
                     const std::string& custom = "") {
  TCPListen l;
  l.Certs = std::vector<CertKeyPair>{pairOf("server-ec", "server-ec.key")};
  l.ClientAuth = clientAuth;
  l.ClientVerify = clientVerify;
  l.CACerts = std::vector<std::string>{"ca.pem"};
  l.CADatas = std::vector<CertItem>{caItem("ca.pem")};
  l.Custom = custom;
  return l;
}

// ServerName stays unset, so the host in Addr is what the client verifies and sends as SNI. With
// both arguments empty the server certificate is fully verified against ca.pem.
TCPConnect connectSide(const std::string& serverVerify = "", const std::string& custom = "") {
  TCPConnect c;
  c.Addr = "localhost";
  c.ConnectTLS = true;
  c.ServerVerify = serverVerify;
  c.CACerts = std::vector<std::string>{"ca.pem"};
  c.CADatas = std::vector<CertItem>{caItem("ca.pem")};
  c.Custom = custom;
  return c;
}

// The negotiated values and the ticket flag are filled in only when ok is true. After a failure
// they keep their defaults, so compare them only on success.
struct Outcome {
  bool ok = false;  // both handshakes done and a byte went each way
  std::string serverError, clientError;
  std::string version, cipher, alpn, serverName;
  bool clientGotTicket = false;
  bool denied = false;          // the server's identity rules refused the client
  bool deniedWhatItSent = false;  // and hold the certificate the client sent (none for none)
};

// Steps one side; false once it has failed. done is set when its handshake completed.
bool step(SSL* ssl, bool& done, std::string& error) {
  // A finished side counts as alive, so the caller may go on stepping it while the peer is still
  // working.
  if (done) return true;
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    done = true;
    return true;
  }
  const int e = SSL_get_error(ssl, r);
  // Wanting to read or write only means that the peer has to move first, which is the normal case
  // with both sides on one thread. It must not count as a failure.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
  // The "handshake" label becomes the prefix of the library's errors in the expected texts. The
  // refusals by pin are expected without that prefix.
  error = handshakeError(ssl, "handshake").text();
  return false;
}

// Both sides run their handshake, then a byte goes each way so a late refusal shows too.
Outcome handshake(const ContextBuild& server, const ContextBuild& client, const TCPConnect& connect) {
  Outcome out;
  SslPtr s(SSL_new(server.ctx.get())), c(SSL_new(client.ctx.get()));
  BIO *sb = nullptr, *cb = nullptr;
  // Size 0 selects the library's default buffer size. What one BIO of the pair is given to write
  // becomes readable at the other, which stands in for the socket.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  // Passing the same BIO for reading and writing hands over its single reference, so the SSL
  // object frees it and nothing here may free it again.
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  // SSL_do_handshake takes its role from the object, so both roles have to be set before the first
  // step.
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  // An Error converts to true when it holds a failure. In that case no handshake is run, and the
  // outcome has ok false and only the client's text.
  if (Error err = prepareClientSsl(c.get(), connect)) {
    out.clientError = err.text();
    return out;
  }
  bool sDone = false, cDone = false, sAlive = true, cAlive = true;
  // The loop goes on while one side is alive, because the side that did not fail still has to read
  // the other's alert. If the client is done and the server has failed, step keeps returning true
  // for the client, so the limit of 50 rounds is what ends the loop. It also ends a stall.
  for (int i = 0; i < 50 && (sAlive || cAlive) && !(sDone && cDone); ++i) {
    if (cAlive) cAlive = step(c.get(), cDone, out.clientError);
    if (sAlive) sAlive = step(s.get(), sDone, out.serverError);
  }
  if (cDone && sDone) {
    char byte = 0;
    // The byte is read back before the other direction starts, and the short-circuit stops at the
    // first failure. ok therefore needs four successful calls.
    const bool there = SSL_write(c.get(), "x", 1) == 1 && SSL_read(s.get(), &byte, 1) == 1;
    const bool back = there && SSL_write(s.get(), "y", 1) == 1 && SSL_read(c.get(), &byte, 1) == 1;
    out.ok = back;
  }
  // Under TLS 1.3 the client finishes its handshake before the server has judged the client
  // certificate. A refusal then shows only at the client's next read, and without this read
  // clientError would stay empty.
  if (cDone && !out.ok && out.clientError.empty()) {
    char byte;
    if (SSL_read(c.get(), &byte, 1) <= 0) out.clientError = handshakeError(c.get(), "read").text();
  }
  if (out.ok) {
    out.version = SSL_get_version(c.get());
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(c.get()));
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // Without an agreed protocol the length is 0, so alpn becomes the empty string that the tables
    // expect.
    SSL_get0_alpn_selected(c.get(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    const char* name = SSL_get_servername(s.get(), TLSEXT_NAMETYPE_host_name);
    // The library returns null when the client sent no SNI, as for an IP literal, and a
    // std::string must not be built from null.
    out.serverName = name ? name : "";
    // This has to come after the byte exchange: TLS 1.3 tickets arrive after the handshake, and
    // the client takes them in only while it reads.
    out.clientGotTicket = SSL_SESSION_has_ticket(SSL_get0_session(c.get())) == 1;
  }
  out.denied = refusedByIdentityRules(s.get());
  const X509 *refused = refusedCertificate(s.get()), *own = SSL_get_certificate(c.get());
  // X509_cmp needs two certificates. If either pointer is null, comparing the pointers gives true
  // only when both are null, that is, when the client had no certificate and the server recorded
  // none.
  out.deniedWhatItSent = out.denied && (refused && own ? X509_cmp(refused, own) == 0 : refused == own);
  // Expected refusals leave entries on the queue, which TearDown would report. The error texts
  // have been taken by now.
  ERR_clear_error();
  return out;
}

class TlsContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initTls(); }
  // The OpenSSL error queue belongs to the thread and outlives the SSL objects. A stale entry
  // could make SSL_get_error misjudge a later, unrelated call.
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the OpenSSL queue"; }

  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. If a
  // context is null, the default Outcome comes back, which reads as a failed handshake.
  static Outcome run(const TCPListen& l, const TCPConnect& c) {
    ContextBuild server = buildServerContext(l);
    ContextBuild client = buildClientContext(c);
    EXPECT_FALSE(server.error) << server.error.text();
    EXPECT_FALSE(client.error) << client.error.text();
    // The queue is checked before the handshake, since handshake clears it at its end and would
    // hide an error left by the builders.
    EXPECT_EQ(ERR_peek_error(), 0u) << "after building";
    if (!server.ctx || !client.ctx) return {};
    return handshake(server, client, c);
  }
};

// The client policies of the listen side, with and without the pin, per client certificate.
TEST_F(TlsContext, ClientPoliciesAndPin) {
  const std::string pinned = "Failed to verify client certificate";
  const std::string noCert = "handshake: peer did not return a certificate";
  const std::string untrusted = "handshake: certificate verify failed: unable to get local issuer certificate";
  // With "" and "no" the server asks for no certificate, so the pin has nothing to refuse.
  // "request" and "any" take a certificate without checking its chain, and "optional" and
  // "required" check it. With the pin on, a client without a certificate is refused even under
  // "request" and "optional".
  struct Case {
    const char* auth;
    bool pin;
    const char* cert;  // "" none, else the fixture name of the client pair
    std::string serverError;  // "" accepted
  } cases[] = {
      {"", false, "", ""},
      {"", true, "", ""},
      {"no", true, "other-client", ""},
      {"request", false, "", ""},
      {"request", false, "other-client", ""},
      {"request", true, "", pinned},
      {"request", true, "client-ec", ""},
      {"request", true, "other-client", ""},  // pinned; its chain is not checked
      {"request", true, "client-rsa", pinned},
      {"any", false, "", noCert},
      {"any", false, "other-client", ""},
      {"any", true, "client-rsa", pinned},
      {"any", true, "client-ec", ""},
      {"optional", false, "", ""},
      {"optional", false, "other-client", ""},  // its own certificate stands in a CA file
      {"optional", false, "stranger", untrusted},
      {"optional", false, "client-ec", ""},
      {"optional", true, "", pinned},
      {"optional", true, "client-ec", ""},
      {"required", false, "", noCert},
      {"required", false, "client-rsa", ""},
      {"required", false, "other-client", ""},
      {"required", false, "stranger", untrusted},
      {"required", true, "client-ec", ""},
      {"required", true, "client-rsa", pinned},
      {"required", true, "other-client", ""},  // pinned, and a trust anchor as every CA file's certificate
      {"required", true, "stranger", untrusted},  // the chain check comes before the pin
      {"request", true, "stranger", pinned},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.auth) + (c.pin ? " pinned " : " ") + c.cert;
    // The value "cert" turns the pin on. client-rsa tells pin and chain apart: its chain verifies
    // under "required", yet with the pin it is refused because its own certificate is not in the
    // set.
    TCPListen l = listenSide(c.auth, c.pin ? "cert" : "");
    // The pin set is the client CA texts: the CA, and the EC client and the other client by name.
    // The stranger's certificate and CA stand in none of them.
    l.CADatas->push_back(caItem("client-ec.pem"));
    l.CADatas->push_back(caItem("other-client.pem"));
    TCPConnect conn = connectSide();
    // An empty name leaves Certs unset, so the client answers a request without a certificate.
    if (*c.cert) conn.Certs = std::vector<CertKeyPair>{pairOf(c.cert, std::string(c.cert) + ".key")};
    // Both versions run because the refusal takes different ways: under TLS 1.2 it meets the
    // client inside its handshake, under TLS 1.3 after it. Limiting the server alone is enough to
    // fix the version.
    for (const char* version : {"tls1.2", "tls1.3"}) {
      l.Custom = std::string("maxversion: ") + version;
      Outcome o = run(l, conn);
      EXPECT_EQ(o.serverError, c.serverError) << label << " " << version;
      EXPECT_EQ(o.ok, c.serverError.empty()) << label << " " << version << ": " << o.clientError;
      // Rows without a certificate are left out here, since the alert for an absent certificate is
      // another one.
      if (c.serverError == pinned && *c.cert) {
        EXPECT_NE(o.clientError.find("bad certificate"), std::string::npos) << label << ": " << o.clientError;
      }
    }
  }
}

// The identity rules in real handshakes under both versions and each TLS 1.3 suite the library
// offers by default: a refusal reaches the client as the library's alert for a failed
// verification, bad_certificate, or for a client without a certificate handshake_failure
// (certificate_required under TLS 1.3); the server knows it as the rules' refusal, with the certificate
// refused. A chain that does not verify keeps its own alert and is no refusal of the rules.
TEST_F(TlsContext, ClientIdentityRules) {
  enum class Want { accepted, refused, unknownCa };
  // Each row starts from an AllowRules with no field set and changes just the one under test, so
  // no other field can admit the client.
  auto allow = [](auto change) {
    AllowRules a;
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    const char* auth;
    AllowRules allow;
    const char* cert;  // "" none, else the fixture name of the client pair
    Want want;
  } cases[] = {
      {"cn matches", "required", allow([](AllowRules& a) { a.CN = std::vector<std::string>{"bob", "alice"}; }),
       "id-full", Want::accepted},
      {"cn does not", "required", allow([](AllowRules& a) { a.CN = std::vector<std::string>{"alice"}; }), "id-deep",
       Want::refused},
      {"dns star", "optional", allow([](AllowRules& a) { a.DNS = std::vector<std::string>{"*.example.com"}; }),
       "id-full", Want::accepted},
      {"a common name is no DNS name", "required",
       allow([](AllowRules& a) { a.DNS = std::vector<std::string>{"a.example.com"}; }), "id-cn", Want::refused},
      {"no certificate, optional", "optional", allow([](AllowRules& a) { a.OU = std::vector<std::string>{"eng"}; }),
       "", Want::refused},
      {"no certificate, required", "required", AllowRules{}, "", Want::refused},
      {"empty rules: any verified certificate", "optional", AllowRules{}, "id-deep", Want::accepted},
      {"unverified chain", "required", AllowRules{}, "stranger", Want::unknownCa},
  };
  for (const auto& c : cases) {
    TCPListen l = listenSide(c.auth);
    // The assignment makes Allow present even for AllowRules{}. Such empty rules still refuse a
    // client without a certificate, as the "no certificate, required" row shows.
    l.Allow = c.allow;
    TCPConnect conn = connectSide();
    if (*c.cert) conn.Certs = std::vector<CertKeyPair>{pairOf(c.cert, std::string(c.cert) + ".key")};
    // The first entry names a protocol version, the others name TLS 1.3 suites, and tls12 below
    // tells them apart.
    for (const char* version : {"TLSv1.2", "TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                "TLS_CHACHA20_POLY1305_SHA256"}) {
      const std::string label = std::string(c.name) + " " + version;
      const bool tls12 = std::string(version) == "TLSv1.2";
      ContextBuild server = buildServerContext(l);
      ContextBuild client = buildClientContext(conn);
      // The contexts are used directly below, so a failed server build has to end the test here.
      ASSERT_FALSE(server.error) << server.error.text();
      if (tls12) {
        SSL_CTX_set_max_proto_version(client.ctx.get(), TLS1_2_VERSION);
      } else {
        // The client offers this single TLS 1.3 suite, so a completed handshake must have used it.
        // The check of o.cipher below confirms that.
        SSL_CTX_set_ciphersuites(client.ctx.get(), version);
      }
      std::string alert;  // what the client's error holds
      if (c.want == Want::unknownCa) alert = "unknown ca";
      // For example, id-deep against CN "alice" expects "bad certificate" in each round. An empty
      // certificate name expects "handshake failure" in the TLSv1.2 round and "certificate
      // required" in the three suite rounds.
      if (c.want == Want::refused) alert = *c.cert ? "bad certificate" : tls12 ? "handshake failure" : "certificate required";
      Outcome o = handshake(server, client, conn);
      EXPECT_EQ(o.ok, c.want == Want::accepted) << label << ": " << o.clientError;
      EXPECT_EQ(o.denied, c.want == Want::refused) << label << ": " << o.serverError;
      EXPECT_EQ(o.deniedWhatItSent, c.want == Want::refused) << label;
      if (!alert.empty()) {
        // Only a part of the text is compared, because the alert may reach the client during its
        // handshake or at the later read, and the text around it differs.
        EXPECT_NE(o.clientError.find(alert), std::string::npos) << label << ": " << o.clientError;
      } else if (o.ok && !tls12) {
        EXPECT_EQ(o.cipher, version) << label;
      }
    }
  }
}

TEST_F(TlsContext, ClientIdentityRulesNeedAVerifiedChain) {
  // These policies do not check the chain, so the names in a client certificate would be unproven.
  // The builder refuses the combination for an empty rules object too: its presence counts, not
  // its content.
  for (const char* auth : {"", "request", "any"}) {
    TCPListen l = listenSide(auth);
    l.Allow = AllowRules{};
    EXPECT_EQ(buildServerContext(l).error.text(), "tls: client identity rules need client-auth optional or required")
        << auth;
  }
}

// Every certificate of a CA file ends a chain: an intermediate alone, or the peer's own
// certificate. What the library refused for any other reason stays refused.
TEST_F(TlsContext, EveryCertificateOfACaFileIsATrustAnchor) {
  const std::string noIssuer = "handshake: certificate verify failed: unable to get local issuer certificate";
  // Each row sets up one direction, and the other side keeps the defaults. Certificate and key
  // have separate columns because inter-client-chain.pem goes with inter-client.key.
  struct Case {
    const char* name;
    bool listenSide;        // the CA file is the listen side's (client chains), else the connect side's
    const char* caFile;
    const char* peer;       // the peer's pair: its certificate file and key file names without ".pem"/".key"
    const char* peerKey;
    const char* verify;     // client-auth, or server-verify
    const char* serverName;
    std::string error;      // "" accepted, else the refusing side's error
  } cases[] = {
      {"client of an intermediate", true, "inter.pem", "inter-client", "inter-client", "required", "", ""},
      {"client sending its chain", true, "inter.pem", "inter-client-chain", "inter-client", "required", "", ""},
      {"client of the root, intermediate alone trusted", true, "inter.pem", "client-ec", "client-ec", "required", "",
       noIssuer},
      {"client of an unrelated CA", true, "ca.pem", "stranger", "stranger", "optional", "", noIssuer},
      {"client pinned to its own certificate", true, "client-ec.pem", "client-ec", "client-ec", "required", "", ""},
      {"expired client, pinned", true, "expired.pem", "expired", "expired", "required", "",
       "handshake: certificate verify failed: certificate has expired"},
      {"server certificate as a client's, pinned", true, "server-ec.pem", "server-ec", "server-ec", "required", "",
       "handshake: certificate verify failed: unsuitable certificate purpose"},
      {"server of an intermediate", false, "inter.pem", "leaf", "leaf", "", "localhost", ""},
      {"server of the root, intermediate alone trusted", false, "inter.pem", "server-ec", "server-ec", "", "localhost",
       noIssuer},
      {"server pinned to its own certificate", false, "server-ec.pem", "server-ec", "server-ec", "cert", "localhost",
       ""},
      {"pinned server under another name", false, "server-ec.pem", "server-ec", "server-ec", "cert", "wrong.test",
       "handshake: certificate verify failed: hostname mismatch"},
      {"client certificate as a server's, pinned", false, "client-ec.pem", "client-ec", "client-ec", "cert", "",
       "handshake: certificate verify failed: unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    TCPListen l = listenSide();
    TCPConnect conn = connectSide();
    const CertKeyPair peer = pairOf(c.peer, std::string(c.peerKey) + ".key");
    if (c.listenSide) {
      l.ClientAuth = c.verify;
      l.CACerts = std::vector<std::string>{c.caFile};
      l.CADatas = std::vector<CertItem>{caItem(c.caFile)};
      // In the listen rows with other CA files, the file is the peer's own certificate, so the pin
      // is turned on as well. Expiry and purpose still refuse such a peer. Connect rows carry
      // "cert" in their verify column instead.
      if (std::string(c.caFile) != "inter.pem" && std::string(c.caFile) != "ca.pem") l.ClientVerify = "cert";
      conn.Certs = std::vector<CertKeyPair>{peer};
    } else {
      l.Certs = std::vector<CertKeyPair>{peer};
      conn.ServerVerify = c.verify;
      conn.ServerName = c.serverName;
      conn.CACerts = std::vector<std::string>{c.caFile};
      conn.CADatas = std::vector<CertItem>{caItem(c.caFile)};
    }
    Outcome o = run(l, conn);
    EXPECT_EQ(o.ok, c.error.empty()) << c.name << ": " << o.serverError << " / " << o.clientError;
    // The text is taken from the side that does the verifying, since the other one holds only the
    // alert it received.
    EXPECT_EQ(c.listenSide ? o.serverError : o.clientError, c.error) << c.name;
  }
}

TEST_F(TlsContext, ServerVerificationAndPin) {
  const std::string pinned = "Failed to verify server certificate";
  // serverName is compared only after a successful handshake, so its "" in the refused rows says
  // nothing about the SNI sent.
  struct Case {
    const char* name;
    TCPConnect conn;
    std::string clientError;
    std::string serverName;  // sent in SNI
  };
  // The configuration is taken by value, changed and returned, so a row differs from connectSide
  // only in the fields its lambda names.
  auto with = [](TCPConnect c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"name verified", connectSide(), "", "localhost"},
      {"IP literal verified, no SNI", with(connectSide(), [](TCPConnect& c) { c.Addr = "127.0.0.1"; }), "", ""},
      {"server-name wins", with(connectSide(), [](TCPConnect& c) { c.Addr = "127.0.0.1", c.ServerName = "localhost"; }), "",
       "localhost"},
      {"name mismatch", with(connectSide(), [](TCPConnect& c) { c.ServerName = "wrong.test"; }),
       "handshake: certificate verify failed: hostname mismatch", ""},
      {"IP mismatch", with(connectSide(), [](TCPConnect& c) { c.Addr = "127.0.0.2"; }),
       "handshake: certificate verify failed: IP address mismatch", ""},
      {"untrusted CA", with(connectSide(), [](TCPConnect& c) { c.CADatas = std::vector<CertItem>{caItem("other-ca.pem")}; }),
       "handshake: certificate verify failed: unable to get local issuer certificate", ""},
      {"skip", with(connectSide("skip"), [](TCPConnect& c) {
         // Both the CA and the name are wrong here, and "skip" accepts both. The name is still
         // sent as SNI.
         c.CADatas = std::vector<CertItem>{caItem("other-ca.pem")};
         c.ServerName = "wrong.test";
       }), "", "wrong.test"},
      {"pinned", with(connectSide("cert"), [](TCPConnect& c) { c.CADatas->push_back(caItem("server-ec.pem")); }), "",
       "localhost"},
      {"pin refuses", connectSide("cert"), pinned, ""},
      {"pin after a failing chain check", with(connectSide("cert"), [](TCPConnect& c) {
         // The pin itself would match, since the server's certificate is in the set. The hostname
         // error shows that the chain and name check comes first and its text is kept.
         c.CADatas->push_back(caItem("server-ec.pem"));
         c.ServerName = "wrong.test";
       }), "handshake: certificate verify failed: hostname mismatch", ""},
      {"pin with empty ca list uses the system store", with(connectSide("cert"), [](TCPConnect& c) {
         // Both lists are present but empty, which selects the system store. The test CA is not
         // expected there, so the chain check fails before the pin is reached.
         c.CACerts = std::vector<std::string>{};
         c.CADatas = std::vector<CertItem>{};
       }), "handshake: certificate verify failed: unable to get local issuer certificate", ""},
  };
  for (const auto& c : cases) {
    Outcome o = run(listenSide(), c.conn);
    EXPECT_EQ(o.clientError, c.clientError) << c.name;
    EXPECT_EQ(o.ok, c.clientError.empty()) << c.name << ": " << o.serverError;
    if (o.ok) {
      EXPECT_EQ(o.serverName, c.serverName) << c.name;
    } else if (c.clientError == pinned) {
      // The client refuses while the server still waits in its handshake, so the alert shows up in
      // the server's own error.
      EXPECT_NE(o.serverError.find("alert bad certificate"), std::string::npos) << c.name << ": " << o.serverError;
    }
  }
}

// With Addr and ServerName both empty there is no name to check the certificate against. The error
// comes from preparing the connection, and "skip" lifts it because no name is compared then.
TEST_F(TlsContext, EmptyServerNameNeedsSkippedVerification) {
  TCPConnect c = connectSide();
  c.Addr = "";
  // A bare library context is enough, as only prepareClientSsl is under test. The same SSL object
  // is used again after the refusal.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(ctx.get()));
  EXPECT_EQ(prepareClientSsl(ssl.get(), c).text(), "tls: a server name or skipped verification is required");
  c.ServerVerify = "skip";
  EXPECT_FALSE(prepareClientSsl(ssl.get(), c));
}

TEST_F(TlsContext, CustomSettingsReachTheHandshake) {
  // The server and client columns are Custom texts, with settings separated by semicolons. Named
  // suites govern TLS 1.2 only: a server whose single named suite is unavailable still completes
  // TLS 1.3 but fails once the client is limited to TLS 1.2. In ALPN, "x" against "y" fails, while
  // an h2 server goes on with an http/1.1 client and no protocol is agreed.
  struct Case {
    const char* name;
    const char* server;
    const char* client;
    bool rsa;  // RSA server certificate instead of EC
    bool ok;
    const char* version;
    const char* cipher;
    const char* alpn;
  } cases[] = {
      {"defaults", "", "", false, true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", ""},
      {"default minimum is TLS 1.2", "", "maxversion: tls1.1", false, false, "", "", ""},
      {"TLS 1.2 default list has forward secrecy", "maxversion: tls1.2", "", true, true, "TLSv1.2",
       "ECDHE-RSA-AES128-GCM-SHA256", ""},
      {"no static RSA by default", "", "maxversion: tls1.2; ciphersuites: rsa-aes_128_gcm_sha256", true, false, "", "",
       ""},
      {"static RSA when named", "ciphersuites: rsa-aes_128_gcm_sha256, ecdhe_rsa-aes_128_gcm_sha256",
       "maxversion: tls1.2; ciphersuites: rsa-aes_128_gcm_sha256", true, true, "TLSv1.2", "AES128-GCM-SHA256", ""},
      {"suite order of the client", "", "maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-chacha20_poly1305_sha256, "
       "ecdhe_ecdsa-aes_128_gcm_sha256", false, true, "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305", ""},
      {"a suite this build lacks leaves TLS 1.3", "ciphersuites: rsa-rc4_128_sha", "", false, true, "TLSv1.3",
       "TLS_AES_256_GCM_SHA384", ""},
      {"and fails TLS 1.2", "ciphersuites: rsa-rc4_128_sha", "maxversion: tls1.2", false, false, "", "", ""},
      {"minimum above maximum fails", "minversion: tls1.3", "maxversion: tls1.2", false, false, "", "", ""},
      {"curves must meet", "curvepreferences: p384", "curvepreferences: x25519", false, false, "", "", ""},
      {"curves that meet", "curvepreferences: p384, p521", "curvepreferences: x25519, p521", false, true, "TLSv1.3",
       "TLS_AES_256_GCM_SHA384", ""},
      {"ALPN by server preference", "nextprotos: h2, http/1.1", "nextprotos: http/1.1, h2", false, true, "TLSv1.3",
       "TLS_AES_256_GCM_SHA384", "h2"},
      {"ALPN of an h2 server for an http/1.1 client", "nextprotos: h2", "nextprotos: http/1.1", false, true, "TLSv1.3",
       "TLS_AES_256_GCM_SHA384", ""},
      {"ALPN without a common protocol", "nextprotos: x", "nextprotos: y", false, false, "", "", ""},
      {"ALPN with an empty name offers nothing", "nextprotos: h2", "nextprotos:", false, true, "TLSv1.3",
       "TLS_AES_256_GCM_SHA384", ""},
  };
  for (const auto& c : cases) {
    TCPListen l = listenSide("", "", c.server);
    // Suites that authenticate with RSA need an RSA key, so those rows cannot run with the default
    // EC certificate.
    if (c.rsa) l.Certs = std::vector<CertKeyPair>{pairOf("server-rsa", "server-rsa.key")};
    Outcome o = run(l, connectSide("", c.client));
    EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.serverError << " / " << o.clientError;
    // The remaining columns are empty in rows that expect a failure, and the values they describe
    // exist only after success.
    if (!o.ok) continue;
    EXPECT_EQ(o.version, c.version) << c.name;
    EXPECT_EQ(o.cipher, c.cipher) << c.name;
    EXPECT_EQ(o.alpn, c.alpn) << c.name;
  }
}

TEST_F(TlsContext, ContextFlagsAndTickets) {
  ContextBuild server = buildServerContext(listenSide());
  ContextBuild client = buildClientContext(connectSide());
  // Partial writes let SSL_write return once some of the data is out, and the moving buffer mode
  // allows a retry from another address. A caller that relies on either breaks if the mode is
  // dropped.
  for (SSL_CTX* ctx : {server.ctx.get(), client.ctx.get()}) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    const long mode = SSL_CTX_get_mode(ctx);
    EXPECT_TRUE(mode & SSL_MODE_RELEASE_BUFFERS);
    EXPECT_TRUE(mode & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_TRUE(mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // The server side is judged by what the client received, not by an option bit: under TLS 1.3,
  // SSL_OP_NO_TICKET alone still lets a server send stateful tickets.
  for (const char* version : {"tls1.2", "tls1.3"}) {
    const std::string max = std::string("maxversion: ") + version;
    EXPECT_TRUE(run(listenSide("", "", max), connectSide()).clientGotTicket) << version;
    EXPECT_FALSE(run(listenSide("", "", max + "; sessionticketsdisabled: true"), connectSide()).clientGotTicket)
        << version;
  }
  ContextBuild noTickets = buildClientContext(connectSide("", "sessionticketsdisabled: true"));
  EXPECT_TRUE(SSL_CTX_get_options(noTickets.ctx.get()) & SSL_OP_NO_TICKET);
}

TEST_F(TlsContext, WhatTheBuildFound) {
  // Settings are applied from left to right up to the unknown one. The minimum before "bogus"
  // therefore holds, and the maximum after it stays 0, which means not set.
  TCPListen l = listenSide("", "", "minversion: tls1.3; bogus: 1; maxversion: tls1.2");
  // The first pair joins a certificate to a foreign key and is reported with its index 0. The
  // second pair is usable, so the build as a whole succeeds.
  l.Certs = std::vector<CertKeyPair>{pairOf("server-ec", "client-ec.key"), pairOf("server-ec", "server-ec.key")};
  // This item holds a private key and no certificate, so it adds nothing to the pool and is
  // reported by the name given here.
  l.CADatas->push_back(caItem("key-only.pem", fixture("server-ec.key")));
  ContextBuild b = buildServerContext(l);
  ASSERT_EQ(b.badPairs.size(), 1u);
  EXPECT_EQ(b.badPairs[0].index, 0u);
  EXPECT_EQ(b.badPairs[0].certFile, fixturePath("server-ec.pem"));
  EXPECT_EQ(b.badPairs[0].error.text(), "tls: private key does not match public key");
  EXPECT_EQ(b.badCaFiles, std::vector<std::string>{"key-only.pem"});
  EXPECT_EQ(b.customError.text(), "Unknown custom setting: \"bogus\"");
  EXPECT_EQ(b.options.minVersion, 0x0304);
  EXPECT_EQ(b.options.maxVersion, 0);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(b.ctx.get()), TLS1_3_VERSION);
  // A bad pair, a bad CA item and a bad custom setting are findings next to a usable context, not
  // a failure of the build.
  EXPECT_FALSE(b.error);

  // Removing the good pair leaves only the mismatched one. With no certificate to present, the
  // finding turns into an error of the build.
  l.Certs->erase(l.Certs->begin() + 1);
  EXPECT_EQ(buildServerContext(l).error.text(), "tls: no server certificate could be loaded");

  // A connect side without verification builds no pool and so finds no bad CA item.
  TCPConnect c = connectSide("skip");
  c.CADatas->push_back(caItem("key-only.pem", fixture("server-ec.key")));
  EXPECT_TRUE(buildClientContext(c).badCaFiles.empty());
  // The same bad item is reported once verification is on again, which shows that the empty list
  // above came from "skip" and not from the item.
  c.ServerVerify = "";
  EXPECT_EQ(buildClientContext(c).badCaFiles, std::vector<std::string>{"key-only.pem"});
}

TEST_F(TlsContext, EncryptedPairsDecodeWithTheirStoredPassPhrase) {
  TCPListen l = listenSide();
  // The key file is encrypted, so the handshake can succeed only if the pass phrase stored in the
  // pair reaches the decoder.
  l.Certs = std::vector<CertKeyPair>{pairOf("server-rsa", "server-rsa-des.key", test::kFixturePass)};
  EXPECT_TRUE(run(l, connectSide()).ok);
}

TEST_F(TlsContext, SeveralPairsAreChosenByServerNameAndAcceptedCa) {
  TCPListen l = listenSide("required");
  // With "required", success also proves the client's choice: had it sent the first of its two
  // pairs, the server would have refused the chain.
  l.Certs = std::vector<CertKeyPair>{pairOf("server-ec", "server-ec.key"), pairOf("named", "named.key")};
  TCPConnect c = connectSide();
  // The first client pair is issued by a CA the server does not accept; the second one is.
  c.Certs = std::vector<CertKeyPair>{pairOf("other-client", "other-client.key"), pairOf("client-ec", "client-ec.key")};
  EXPECT_TRUE(run(l, c).ok);
  // The client verifies this name too, so the handshake passes only if the server presents a
  // certificate that covers second.test.
  c.ServerName = "second.test";
  Outcome o = run(l, c);
  EXPECT_TRUE(o.ok) << o.clientError;
  EXPECT_EQ(o.serverName, "second.test");
}

}  // namespace
}  // namespace qm
