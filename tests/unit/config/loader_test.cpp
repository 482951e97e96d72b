// Certificate loading: the message sequences, the stored names and texts, the verdict.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "common/keypair.h"
#include "config/codec.h"
#include "config/loader.h"
#include "config/model.h"
#include "support/redirect.h"
#include "support/scratch.h"
#include "support/tlsfixtures.h"
#include "tunnel/tls/context.h"

namespace qm {
namespace {

using test::fixture;
namespace fs = std::filesystem;

const std::string kVerdict = "ABORTED: Failed read certiticate or private key files.\n";

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    initTls();
    root_ = scratch_.path();
    conf_ = scratch_.mkdir("conf");
    for (const char* f : {"ca.pem", "server-ec.pem", "server-ec.key", "client-ec.pem", "client-ec.key",
                          "server-rsa.pem", "server-rsa-aes256.key", "server-rsa-pkcs8.key"}) {
      fs::copy_file(test::fixturePath(f), conf_ + "/" + f);
    }
    std::ofstream(conf_ + "/key-only.pem") << fixture("client-ec.key");
    configFile_ = conf_ + "/quillmoor.json";
    configuration.Tunnels = std::vector<Tunnel>{};
  }
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the OpenSSL queue";
  }

  Tunnel& addTunnel(int port) {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = port;
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = 80;
    configuration.Tunnels->push_back(t);
    return configuration.Tunnels->back();
  }

  // Loads `configuration`, which then holds the loaded records; returns what was written on
  // standard error, with the failure's line last when loading failed with exit code 2. With
  // `remembered`, loads as a reload does.
  std::string run(const std::string& input, bool mustFail, const KeyPassphrases* remembered = nullptr) {
    {
      test::Redirect r({.in = input, .out = true, .err = true}, root_);
      auto loaded = loadConfig(configuration, configFile_, reporter_, remembered);
      EXPECT_EQ(loaded.failure.has_value(), mustFail);
      if (loaded.failure) {
        EXPECT_EQ(loaded.failure->exitCode, 2);
        reporter_.abortLine(*loaded.failure);
      } else {
        configuration = std::move(loaded.value);
      }
    }
    return test::readFile(root_ + "/" + test::Redirect::kErrFile);
  }
  std::string load(const std::string& input = "") { return run(input, false); }
  std::string loadAndFail(const std::string& input = "") { return run(input, true); }

  std::string at(const std::string& name) const { return conf_ + "/" + name; }

  test::ScratchDir scratch_{"qm-load"};
  std::string root_, conf_, configFile_;
  Config configuration;
  const Reporter reporter_{true};
};

const std::string kLabel = "<127.0.0.1:8443 -> 127.0.0.1:80>";

TEST_F(Loader, PlainTunnelPrintsNothingAndNormalises) {
  Tunnel& t = addTunnel(8443);
  t.Listen.ClientAuth = " Required ";
  t.Listen.ClientVerify = "\tCert ";
  t.Connect.ServerVerify = " Skip ";
  t.Connect.CACerts = std::vector<std::string>{"unreadable.pem"};
  t.Connect.Certs = std::vector<CertKeyPair>{{"nowhere.pem", "", "", "", ""}};
  EXPECT_EQ(load(), "");
  const Tunnel& after = configuration.Tunnels->front();
  EXPECT_EQ(after.Listen.ClientAuth, "required");
  EXPECT_EQ(after.Listen.ClientVerify, "cert");
  EXPECT_EQ(after.Connect.ServerVerify, "skip");
  ASSERT_TRUE(after.Listen.CADatas.has_value());
  EXPECT_TRUE(after.Listen.CADatas->empty());
  // tls false: the connect side's files are neither read nor tested.
  EXPECT_EQ(after.Connect.CACerts, std::vector<std::string>{"unreadable.pem"});
  EXPECT_FALSE(after.Connect.CADatas.has_value());
  EXPECT_EQ(after.Connect.Certs->front().CertFile, "nowhere.pem");
}

TEST_F(Loader, ResolvesStoresAndTestsEveryFile) {
  Tunnel& t = addTunnel(8443);
  t.Listen.ClientAuth = "required";
  t.Listen.Certs = std::vector<CertKeyPair>{{" server-ec.pem ", "./sub/../server-ec.key", "", "", ""}};
  t.Listen.CACerts = std::vector<std::string>{"ca.pem", at("ca.pem")};
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = std::vector<CertKeyPair>{{"client-ec.pem", "client-ec.key", "", "", ""}};
  t.Connect.CACerts = std::vector<std::string>{" ca.pem"};
  EXPECT_EQ(load(), "");
  const Tunnel& after = configuration.Tunnels->front();
  const CertKeyPair& pair = after.Listen.Certs->front();
  EXPECT_EQ(pair.CertFile, at("server-ec.pem"));
  EXPECT_EQ(pair.KeyFile, at("server-ec.key"));
  EXPECT_EQ(pair.CertPem, fixture("server-ec.pem"));
  EXPECT_EQ(pair.KeyPem, fixture("server-ec.key"));
  EXPECT_EQ(after.Listen.CACerts, (std::vector<std::string>{at("ca.pem"), at("ca.pem")}));
  ASSERT_EQ(after.Listen.CADatas->size(), 2u);
  EXPECT_EQ(after.Listen.CADatas->at(0).CertFile, at("ca.pem"));
  EXPECT_EQ(after.Listen.CADatas->at(0).CertPem, fixture("ca.pem"));
  EXPECT_EQ(after.Connect.Certs->front().KeyFile, at("client-ec.key"));
  EXPECT_EQ(after.Connect.CADatas->size(), 1u);
}

TEST_F(Loader, CaRuleNeedsACaForCheckingPolicies) {
  for (const char* auth : {"any", "optional", " Required ", "request", "no", "whatever"}) {
    configuration.Tunnels->clear();
    Tunnel& t = addTunnel(8443);
    t.Listen.ClientAuth = auth;
    t.Listen.Certs = std::vector<CertKeyPair>{{"server-ec.pem", "server-ec.key", "", "", ""}};
    const std::string a = auth;
    if (a == "request" || a == "no" || a == "whatever") {
      EXPECT_EQ(load(), "") << auth;
    } else {
      EXPECT_EQ(loadAndFail(),
                "WARNING: The CA certificate is required to validate client certificates: 0:" + kLabel + ".\n" + kVerdict)
          << auth;
    }
  }
}

TEST_F(Loader, EmptyAndUnreadableNames) {
  Tunnel& t = addTunnel(8443);
  t.Listen.Certs = std::vector<CertKeyPair>{{"  ", "", "", "", ""}, {"missing.pem", "server-ec.key", "", "", ""}};
  t.Listen.CACerts = std::vector<std::string>{"", "key-only.pem", "ca.pem"};
  const std::string noFile = ": No such file or directory.\n";
  EXPECT_EQ(loadAndFail(),
            "WARNING: The server certificate file is required: 0:" + kLabel + " - 0.\n"
            "WARNING: The server private file is required: 0:" + kLabel + " - 0.\n"
            "WARNING: Failed to load server certificate:   .\n"
            "         Error: tls: failed to find any PEM data in certificate input.\n"
            "WARNING: Failed to read server certificate file: " + at("missing.pem") + ".\n"
            "         Error: open " + at("missing.pem") + noFile +
            "WARNING: Failed to load server certificate: missing.pem.\n"
            "         Error: tls: failed to find any PEM data in certificate input.\n"
            "WARNING: Failed to read CA certificate file: .\n"
            "         Error: open " + noFile +
            "WARNING: Falied to load CA certificate file: " + at("key-only.pem") + ".\n" + kVerdict);
}

TEST_F(Loader, ConnectSideMessagesFollowTheListenSide) {
  Tunnel& t = addTunnel(8443);
  t.Listen.Certs = std::vector<CertKeyPair>{{"server-ec.pem", "client-ec.key", "", "", ""}};
  t.Listen.CACerts = std::vector<std::string>{"key-only.pem"};
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = std::vector<CertKeyPair>{{"", "nokey.pem", "", "", ""}};
  t.Connect.CACerts = std::vector<std::string>{"none.pem"};
  EXPECT_EQ(loadAndFail(),
            "WARNING: Failed to load server certificate: server-ec.pem.\n"
            "         Error: tls: private key does not match public key.\n"
            "WARNING: Falied to load CA certificate file: " + at("key-only.pem") + ".\n"
            "WARNING: The client certificate file is required: 0:" + kLabel + " - 0.\n"
            "WARNING: Failed to read client private key file: " + at("nokey.pem") + ".\n"
            "         Error: open " + at("nokey.pem") + ": No such file or directory.\n"
            "WARNING: Failed to load client certificate: .\n"
            "         Error: tls: failed to find any PEM data in certificate input.\n"
            "WARNING: Failed to read CA certificate file: " + at("none.pem") + ".\n"
            "         Error: open " + at("none.pem") + ": No such file or directory.\n" + kVerdict);
}

TEST_F(Loader, LaterTunnelsAreNotReadAfterAFailingOne) {
  addTunnel(8443);
  Tunnel& bad = addTunnel(8444);
  bad.Listen.CACerts = std::vector<std::string>{"missing-ca.pem"};
  Tunnel& never = addTunnel(8445);
  never.Listen.CACerts = std::vector<std::string>{"also-missing.pem"};
  EXPECT_EQ(loadAndFail(),
            "WARNING: Failed to read CA certificate file: " + at("missing-ca.pem") + ".\n"
            "         Error: open " + at("missing-ca.pem") + ": No such file or directory.\n" + kVerdict);
}

// Prompts use the PKCS#8 key: a wrong pass phrase on a legacy key can pass the padding check by
// chance and fail later, while PKCS#8 always reports it as wrong.
TEST_F(Loader, PassPhrases) {
  const std::string pass = test::kFixturePass;
  struct Case {
    const char* name;
    const char* key;
    std::string configured;
    std::string input;
    int prompts;
  } cases[] = {
      {"legacy key, configured pass phrase, no prompt", "server-rsa-aes256.key", pass, "", 0},
      {"PKCS#8 key, configured pass phrase, no prompt", "server-rsa-pkcs8.key", pass, "", 0},
      {"asked once", "server-rsa-pkcs8.key", "", " " + pass + "\n", 1},
      {"wrong configured, asked once", "server-rsa-pkcs8.key", "wrong", pass + "\n", 1},
  };
  for (const auto& c : cases) {
    configuration.Tunnels->clear();
    Tunnel& t = addTunnel(8443);
    t.Listen.Certs = std::vector<CertKeyPair>{{"server-rsa.pem", c.key, "", "", c.configured}};
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += "Enter " + std::string(c.key) + " pass phrase: \n";
    EXPECT_EQ(load(c.input), expected) << c.name;
    EXPECT_EQ(configuration.Tunnels->front().Listen.Certs->front().Passphrase, pass) << c.name;
    // A pass phrase the hand-off text can carry goes on with the key text as read.
    EXPECT_EQ(configuration.Tunnels->front().Listen.Certs->front().KeyPem, fixture(c.key)) << c.name;
  }
}

// The hand-off text is JSON: a pass phrase that is not UTF-8 (typed at the prompt in another
// encoding, or configured) would reach the daemon child changed. Such a pair is handed off with
// its key decrypted and no pass phrase, and the child's decoding gives the same key.
TEST_F(Loader, PassPhraseThatIsNotUtf8IsHandedOffAsTheDecryptedKey) {
  const std::string phrase = "\xff\xfe caf\xe9";
  {
    const std::string plain = fixture("server-ec.key");
    BioPtr in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    BioPtr out(BIO_new_file(at("latin1.key").c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), phrase.data(),
                                            static_cast<int>(phrase.size()), nullptr, nullptr), 1);
  }
  const auto original = parseKeyPair(fixture("server-ec.pem"), fixture("server-ec.key"));
  ASSERT_FALSE(original.error) << original.error.text();
  const struct {
    const char* name;
    std::string configured, input;
    int prompts;
  } cases[] = {
      {"typed at the prompt", "", phrase + "\n", 1},
      {"configured", phrase, "", 0},
  };
  for (const auto& c : cases) {
    configuration.Tunnels->clear();
    addTunnel(8443).Listen.Certs = std::vector<CertKeyPair>{{"server-ec.pem", "latin1.key", "", "", c.configured}};
    std::string prompts;
    for (int i = 0; i < c.prompts; ++i) prompts += "Enter latin1.key pass phrase: \n";
    EXPECT_EQ(load(c.input), prompts) << c.name;
    const CertKeyPair& loaded = configuration.Tunnels->front().Listen.Certs->front();
    EXPECT_EQ(loaded.Passphrase, "") << c.name;
    EXPECT_TRUE(loaded.KeyPem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << c.name << ": " << loaded.KeyPem;

    Config child;
    ASSERT_FALSE(decodeJson(encodeHandoff(configuration), child)) << c.name;
    const CertKeyPair& handed = child.Tunnels->front().Listen.Certs->front();
    EXPECT_EQ(handed.KeyPem, loaded.KeyPem) << c.name;
    auto decoded = X509KeyPair(handed.CertPem, handed.KeyPem, handed.Passphrase);
    ASSERT_FALSE(decoded.error) << c.name << ": " << decoded.error.text();
    EXPECT_EQ(EVP_PKEY_eq(decoded.value.key.get(), original.value.key.get()), 1) << c.name;
  }
}

TEST_F(Loader, EndOfInputFailsAfterThreeAttemptsAndTwoPrompts) {
  Tunnel& t = addTunnel(8443);
  t.Listen.Certs = std::vector<CertKeyPair>{{"server-rsa.pem", " server-rsa-pkcs8.key", "", "", ""}};
  const std::string prompt = "Enter  server-rsa-pkcs8.key pass phrase: \n";
  EXPECT_EQ(loadAndFail(),
            prompt + prompt +
                "WARNING: Failed to load server certificate: server-rsa.pem.\n"
                "         Error: x509: decryption password incorrect.\n" + kVerdict);
}

// A reload asks nothing, even with the right answer waiting on standard input: an encrypted key
// is tried with the pass phrase the file gives, then with the one remembered for the same key
// file, by its absolute name.
TEST_F(Loader, ReloadTriesTheRememberedPassPhraseAndAsksNothing) {
  const std::string pass = test::kFixturePass;
  fs::copy_file(at("server-rsa-pkcs8.key"), at("copy.key"));
  const KeyPassphrases remembered{{at("server-rsa-pkcs8.key"), pass}};
  const KeyPassphrases stale{{at("server-rsa-pkcs8.key"), "stale"}};
  const std::string refused =
      "WARNING: Failed to load server certificate: server-rsa.pem.\n"
      "         Error: x509: decryption password incorrect.\n" + kVerdict;
  const struct {
    const char* name;
    const char* key;
    std::string configured;
    const KeyPassphrases* remembered;
    bool loads;
  } cases[] = {
      {"none configured", "server-rsa-pkcs8.key", "", &remembered, true},
      {"a wrong one configured", "server-rsa-pkcs8.key", "wrong", &remembered, true},
      {"the same file by another name", "./sub/../server-rsa-pkcs8.key", "", &remembered, true},
      {"the configured one before a stale one", "server-rsa-pkcs8.key", pass, &stale, true},
      {"another file with the same key", "copy.key", "", &remembered, false},
      {"a wrong one configured, a stale one remembered", "server-rsa-pkcs8.key", "wrong", &stale, false},
  };
  for (const auto& c : cases) {
    configuration.Tunnels->clear();
    addTunnel(8443).Listen.Certs = std::vector<CertKeyPair>{{"server-rsa.pem", c.key, "", "", c.configured}};
    EXPECT_EQ(run(pass + "\n", !c.loads, c.remembered), c.loads ? "" : refused) << c.name;
    if (c.loads) {
      EXPECT_EQ(configuration.Tunnels->front().Listen.Certs->front().Passphrase, pass) << c.name;
    }
  }
}

// What a start was given, typed at the prompt or written in the file, is remembered for the key
// files it decrypted, on either side of a tunnel: a reload of the file without it loads.
TEST_F(Loader, PassPhrasesOfTheStartServeAReload) {
  const std::string pass = test::kFixturePass;
  fs::copy_file(at("server-rsa-pkcs8.key"), at("client.key"));
  Tunnel& t = addTunnel(8443);
  t.Listen.Certs = std::vector<CertKeyPair>{{"server-rsa.pem", "server-rsa-pkcs8.key", "", "", ""},
                                            {"server-ec.pem", "server-ec.key", "", "", ""}};
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = std::vector<CertKeyPair>{{"server-rsa.pem", "client.key", "", "", pass}};
  const Config asRead = configuration;
  EXPECT_EQ(load(pass + "\n"), "Enter server-rsa-pkcs8.key pass phrase: \n");
  const KeyPassphrases remembered = rememberPassphrases(configuration);
  EXPECT_EQ(remembered, (KeyPassphrases{{at("server-rsa-pkcs8.key"), pass}, {at("client.key"), pass}}));

  configuration = asRead;
  configuration.Tunnels->front().Connect.Certs->front().Passphrase.clear();
  EXPECT_EQ(run("", false, &remembered), "");
}

// A reload reads the same file again in the running process: loading must leave nothing behind
// that changes the next load, whether the first one succeeded or failed.
TEST_F(Loader, LoadingTwiceGivesTheSameResult) {
  Tunnel& t = addTunnel(8443);
  t.Listen.Certs = std::vector<CertKeyPair>{{"server-ec.pem", "server-ec.key", "", "", ""}};
  t.Listen.CACerts = std::vector<std::string>{"ca.pem"};
  const Config asRead = configuration;
  std::string handoffs[2];
  for (std::string& handoff : handoffs) {
    configuration = asRead;
    EXPECT_EQ(load(), "");
    handoff = encodeHandoff(configuration);
  }
  EXPECT_EQ(handoffs[0], handoffs[1]);

  configuration = asRead;
  configuration.Tunnels->front().Listen.CACerts->push_back("missing.pem");
  const Config failing = configuration;
  const std::string first = loadAndFail();
  configuration = failing;
  EXPECT_EQ(loadAndFail(), first);
  configuration = asRead;
  EXPECT_EQ(load(), "");
  EXPECT_EQ(encodeHandoff(configuration), handoffs[0]);
}

}  // namespace
}  // namespace qm
