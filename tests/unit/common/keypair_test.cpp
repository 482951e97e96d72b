// PEM blocks, legacy and PKCS#8 key decryption, and the key pair decoder over OpenSSL fixtures.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "common/keypair.h"
#include "common/pem.h"
#include "common/pemcrypt.h"
#include "support/tlsfixtures.h"
#include "tunnel/tls/context.h"

namespace qm {
namespace {

using test::fixture;
using test::kFixturePass;

class KeyPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initTls(); }
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the OpenSSL queue"; }
};

std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(Pem, DecodeLikeTheReferenceScanner) {
  const std::string body = "-----BEGIN TEST-----\nAAEC\nAw==\n-----END TEST-----\n";
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string bytes;
    std::string rest;
  } cases[] = {
      {"plain", body + "tail", true, std::string("\0\1\2\3", 4), "tail"},
      {"text before is skipped", "# comment\nnoise -----BEGIN TEST-----\n" + body, true, std::string("\0\1\2\3", 4), ""},
      {"CRLF and trailing blanks", "-----BEGIN TEST-----  \r\nAAEC\r\nAw==\r\n-----END TEST-----\r\nx", true,
       std::string("\0\1\2\3", 4), "x"},
      {"blanks inside base64", "-----BEGIN TEST-----\nAA EC\tAw==\n-----END TEST-----\n", true,
       std::string("\0\1\2\3", 4), ""},
      {"empty body", "-----BEGIN TEST-----\n-----END TEST-----\n", true, "", ""},
      {"END of another type", "-----BEGIN TEST-----\nAAEC\n-----END OTHER-----\n", false, "", ""},
      {"no END line", "-----BEGIN TEST-----\nAAEC\n", false, "", ""},
      {"bad base64 passed over", "-----BEGIN TEST-----\nA*EC\n-----END TEST-----\n" + body, true,
       std::string("\0\1\2\3", 4), ""},
      {"missing padding", "-----BEGIN TEST-----\nAAE\n-----END TEST-----\n", false, "", ""},
      {"BEGIN not at a line start", "x-----BEGIN TEST-----\nAAEC\n-----END TEST-----\n", false, "", ""},
      {"text after END on its line", "-----BEGIN TEST-----\nAAEC\n-----END TEST----- x\n", false, "", ""},
  };
  for (const auto& c : cases) {
    PemDecoded d = pemDecode(c.text);
    ASSERT_EQ(d.block.has_value(), c.found) << c.name;
    if (!c.found) {
      EXPECT_EQ(d.rest, c.text) << c.name;
      continue;
    }
    EXPECT_EQ(d.block->type, "TEST") << c.name;
    EXPECT_EQ(d.block->bytes, c.bytes) << c.name;
    EXPECT_EQ(d.rest, c.rest) << c.name;
  }
}

TEST(Pem, HeadersAndEncodingRoundTrip) {
  const std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\nAAECAwQF\n"
      "-----END RSA PRIVATE KEY-----\n";
  PemDecoded d = pemDecode(text);
  ASSERT_TRUE(d.block);
  ASSERT_NE(d.block->header("DEK-Info"), nullptr);
  EXPECT_EQ(*d.block->header("DEK-Info"), "AES-128-CBC,00FF");
  EXPECT_TRUE(isEncryptedPemBlock(*d.block));
  EXPECT_EQ(pemEncode(*d.block), text);

  PemBlock big{"DATA", {}, std::string(100, 'x')};
  const std::string encoded = pemEncode(big);
  EXPECT_EQ(encoded.find('\n', 21) - 21, 64u);  // 64 columns after "-----BEGIN DATA-----\n"
  EXPECT_EQ(pemDecode(encoded).block->bytes, big.bytes);
}

struct Crafted {
  const char* file;
  const char* dekCipher;
  const char* iv;
};
constexpr Crafted kCrafted[] = {
    {"block-des-cbc.bin", "DES-CBC", "0011223344556677"},
    {"block-des-ede3-cbc.bin", "DES-EDE3-CBC", "8899AABBCCDDEEFF"},
    {"block-aes-128-cbc.bin", "AES-128-CBC", "000102030405060708090A0B0C0D0E0F"},
    {"block-aes-192-cbc.bin", "AES-192-CBC", "101112131415161718191A1B1C1D1E1F"},
    {"block-aes-256-cbc.bin", "AES-256-CBC", "202122232425262728292A2B2C2D2E2F"},
};

PemBlock craftedBlock(const Crafted& c) {
  return {"RSA PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", std::string(c.dekCipher) + "," + c.iv}},
          fixture(c.file)};
}

TEST_F(KeyPair, LegacyDecryptionOfEveryCipher) {
  const std::string plain = fixture("plain.bin");
  for (const auto& c : kCrafted) {
    const PemBlock block = craftedBlock(c);
    auto right = decryptPemBlock(block, kFixturePass);
    EXPECT_FALSE(right.error) << c.dekCipher << ": " << right.error.text();
    EXPECT_EQ(right.value, plain) << c.dekCipher;
    for (const char* wrong : {"", "s3cret phrasE"}) {
      auto bad = decryptPemBlock(block, wrong);
      EXPECT_EQ(bad.error.text(), kIncorrectPassword) << c.dekCipher << " with '" << wrong << "'";
    }
  }
}

TEST_F(KeyPair, LegacyDecryptionFormatErrors) {
  PemBlock block = craftedBlock(kCrafted[2]);
  struct {
    const char* dek;
    const char* error;
  } cases[] = {
      {"AES-128-CBC", "x509: malformed DEK-Info header"},
      {"aes-128-cbc,000102030405060708090A0B0C0D0E0F", "x509: unknown encryption mode"},
      {"AES-128-CBC,0001020304050607", "x509: incorrect IV size"},
      {"AES-128-CBC,zz0102030405060708090A0B0C0D0E0F", "x509: malformed IV in DEK-Info header"},
  };
  for (const auto& c : cases) {
    block.headers[1].second = c.dek;
    EXPECT_EQ(decryptPemBlock(block, kFixturePass).error.text(), c.error) << c.dek;
  }
  block = craftedBlock(kCrafted[2]);
  block.bytes.pop_back();
  EXPECT_EQ(decryptPemBlock(block, kFixturePass).error.text(),
            "x509: encrypted PEM data is not a multiple of the block size");
}

struct PairCase {
  const char* name;
  std::string cert;
  std::string key;
  std::string pass;
  std::string error;  // empty: decodes
};

TEST_F(KeyPair, DecodesPlainLegacyAndPkcs8Keys) {
  const std::string ecCert = fixture("server-ec.pem"), rsaCert = fixture("server-rsa.pem");
  std::vector<PairCase> cases = {
      {"EC SEC1 key", ecCert, fixture("server-ec.key"), "", ""},
      {"pass phrase of a plain key ignored", ecCert, fixture("server-ec.key"), "unused", ""},
      {"RSA PKCS#8 key", rsaCert, fixture("server-rsa.key"), "", ""},
      {"legacy EC AES-256", ecCert, fixture("server-ec-aes256.key"), kFixturePass, ""},
      {"PKCS#8 encrypted", rsaCert, fixture("server-rsa-pkcs8.key"), kFixturePass, ""},
      {"PKCS#8 wrong", rsaCert, fixture("server-rsa-pkcs8.key"), "wrong", std::string(kIncorrectPassword)},
      {"PKCS#8 empty", rsaCert, fixture("server-rsa-pkcs8.key"), "", std::string(kIncorrectPassword)},
      {"genpkey PKCS#8", fixture("genpkey.pem"), fixture("genpkey-p8.key"), kFixturePass, ""},
      {"genpkey PKCS#8 wrong", fixture("genpkey.pem"), fixture("genpkey-p8.key"), "x",
       std::string(kIncorrectPassword)},
      {"comments before the key", ecCert, "# key of the test server\nBag Attributes: none\n" + fixture("server-ec.key"),
       "", ""},
  };
  for (const char* c : {"des", "des3", "aes128", "aes192", "aes256"}) {
    cases.push_back({c, rsaCert, fixture(std::string("server-rsa-") + c + ".key"), kFixturePass, ""});
  }
  for (const auto& c : cases) {
    auto pair = X509KeyPair(c.cert, c.key, c.pass);
    EXPECT_EQ(pair.error.text(), c.error) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(pair.value.leaf && pair.value.key) << c.name;
      EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(pair.value.leaf.get()), pair.value.key.get()), 1) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

// The five legacy fixtures really are encrypted, and a wrong or empty pass phrase is refused:
// by the padding check as a wrong pass phrase or, when the garbage happens to end in valid
// padding, by the pair parse.
TEST_F(KeyPair, LegacyKeysRefuseWrongPassPhrases) {
  const std::string rsaCert = fixture("server-rsa.pem");
  const std::pair<const char*, const char*> ciphers[] = {{"des", "DES-CBC"}, {"des3", "DES-EDE3-CBC"},
                                                         {"aes128", "AES-128-CBC"}, {"aes192", "AES-192-CBC"},
                                                         {"aes256", "AES-256-CBC"}};
  for (const auto& [file, dek] : ciphers) {
    const std::string key = fixture(std::string("server-rsa-") + file + ".key");
    EXPECT_NE(key.find(std::string("\nDEK-Info: ") + dek + ","), std::string::npos) << file;
    for (const char* wrong : {"", "wrong"}) {
      const std::string text = X509KeyPair(rsaCert, key, wrong).error.text();
      EXPECT_TRUE(text == kIncorrectPassword || text.starts_with("tls: failed to parse private key: "))
          << file << ": " << text;
    }
  }
}

TEST_F(KeyPair, WrongPassPhraseWithValidPaddingFailsInThePairParse) {
  // With this fixed block and pass phrase the garbage happens to end in a valid padding byte.
  PemBlock block = craftedBlock(kCrafted[2]);
  block.type = "EC PRIVATE KEY";
  std::string pass;
  for (int i = 0; i < 100000 && pass.empty(); ++i) {
    if (!decryptPemBlock(block, "guess " + std::to_string(i)).error) pass = "guess " + std::to_string(i);
  }
  ASSERT_FALSE(pass.empty());
  const std::string text = X509KeyPair(fixture("server-ec.pem"), pemEncode(block), pass).error.text();
  EXPECT_TRUE(text.starts_with("tls: failed to parse private key: ")) << text;
}

TEST_F(KeyPair, PairParseFailures) {
  const std::string ecCert = fixture("server-ec.pem"), ecKey = fixture("server-ec.key");
  const PairCase cases[] = {
      {"key of another certificate", ecCert, fixture("client-ec.key"), "", "tls: private key does not match public key"},
      {"key of another type", ecCert, fixture("server-rsa.key"), "", "tls: private key type does not match public key type"},
      {"EC parameters first", fixture("ecparam.pem"), fixture("ecparam.key"), "",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
       "the following types: [EC PARAMETERS]"},
      {"empty certificate text", "", ecKey, "", "tls: failed to find any PEM data in certificate input"},
      {"empty key text", ecCert, "", "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", ecCert, ecCert + ecKey, "",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key as certificate", ecKey, ecKey, "",
       "tls: found a private key rather than a certificate in the PEM for the certificate"},
      {"no certificate block", fixture("ecparam.key"), ecKey, "",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [EC PARAMETERS EC PRIVATE KEY]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(X509KeyPair(c.cert, c.key, c.pass).error.text(), c.error) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
  // OpenSSL's own reasons, never an empty text.
  const std::string badCert = pemEncode({"CERTIFICATE", {}, "not DER at all"});
  const std::string certText = X509KeyPair(badCert, ecKey, "").error.text();
  EXPECT_TRUE(certText.starts_with("tls: failed to parse certificate: ")) << certText;
  EXPECT_GT(certText.size(), std::string("tls: failed to parse certificate: ").size());
  const std::string keyText = X509KeyPair(ecCert, pemEncode({"EC PRIVATE KEY", {}, "junk"}), "").error.text();
  EXPECT_TRUE(keyText.starts_with("tls: failed to parse private key: ")) << keyText;
}

TEST_F(KeyPair, ChainAndLeafComeFromEveryCertificateBlock) {
  auto pair = X509KeyPair(fixture("chain.pem"), fixture("leaf.key"), "");
  ASSERT_FALSE(pair.error) << pair.error.text();
  EXPECT_EQ(commonName(pair.value.leaf.get()), "localhost");
  ASSERT_EQ(pair.value.chain.size(), 1u);
  EXPECT_EQ(commonName(pair.value.chain[0].get()), "Test Intermediate");
}

TEST_F(KeyPair, CallbackOnlyForAnEmptyPassPhraseOfAnEncryptedKey) {
  const std::string cert = fixture("server-rsa.pem"), key = fixture("server-rsa-aes128.key");
  int calls = 0;
  PassphraseCallback right = [&]() -> Result<std::string> {
    ++calls;
    return {kFixturePass, {}};
  };
  EXPECT_FALSE(X509KeyPair(cert, key, "", right).error);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(X509KeyPair(cert, key, kFixturePass, right).error);
  EXPECT_FALSE(X509KeyPair(fixture("server-ec.pem"), fixture("server-ec.key"), "", right).error);
  EXPECT_EQ(calls, 1);
  PassphraseCallback refusing = []() -> Result<std::string> { return {{}, Error::fromText("no terminal")}; };
  EXPECT_EQ(X509KeyPair(cert, key, "", refusing).error.text(), "no terminal");
  EXPECT_EQ(X509KeyPair(cert, fixture("server-rsa-pkcs8.key"), "", refusing).error.text(), "no terminal");
}

}  // namespace
}  // namespace qm
