// JSON form of the configuration records: key matching, type errors, lists, and the written layouts.
#include "config/codec.h"

#include <gtest/gtest.h>

#include "common/preprocess.h"
#include "config/jsonwrite.h"

namespace qm {
namespace {

Config decoded(const std::string& json) {
  Config c;
  Error err = decodeJson(json, c);
  EXPECT_FALSE(err) << json << ": " << err.text();
  return c;
}

TEST(Decode, KeysMatchExactlyOrWithoutCase) {
  Config c = decoded(R"({"USER": "nobody", "Group": "staff", "Tunnels": [{"Listen": {"Address": "::",
      "PORT": 443, "Client-Auth": "REQUIRED ", "CA": ["a.pem"], "extra": {"x": [1, true]}},
      "connect": {"address": "127.0.0.1", "port": 80, "TimeOut": 7, "TLS": true, "Server-Name": "b"}}],
      "unknown": 3})");
  EXPECT_EQ(c.User, "nobody");
  EXPECT_EQ(c.Group, "staff");
  ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 1);
  const Tunnel& t = c.Tunnels->front();
  EXPECT_EQ(t.Listen.Addr, "::");
  EXPECT_EQ(t.Listen.Port, 443);
  EXPECT_EQ(t.Listen.ClientAuth, "REQUIRED ");  // kept as written; the loader normalises
  EXPECT_EQ(t.Listen.CACerts, (std::vector<std::string>{"a.pem"}));
  EXPECT_EQ(t.Connect.Timeout, 7);
  EXPECT_TRUE(t.Connect.ConnectTLS);
  EXPECT_EQ(t.Connect.ServerName, "b");
  EXPECT_EQ(t.Name(), "<:::443 -> 127.0.0.1:80>");
}

TEST(Decode, LaterDuplicatesWinInDocumentOrder) {
  Config c = decoded(R"({"user": "a", "USER": "b", "user": "c", "group": "g", "group": null,
      "tunnels": [{"listen": {"port": 1}}], "tunnels": [{"listen": {"address": "x"}, "listen": {"port": 2}}]})");
  EXPECT_EQ(c.User, "c");
  EXPECT_EQ(c.Group, "g");  // null leaves the member alone
  ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 1);
  EXPECT_EQ(c.Tunnels->front().Listen.Addr, "x");  // records merge, lists are replaced
  EXPECT_EQ(c.Tunnels->front().Listen.Port, 2);
}

TEST(Decode, NullAndAbsentAndEmptyLists) {
  Config c = decoded(R"({"user": null, "tunnels": [{"listen": {"port": null, "certs": null, "ca": [null, "x"],
      "ca_pem": []}, "connect": null}, null]})");
  EXPECT_EQ(c.User, "");
  ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 2);
  const TCPListen& l = c.Tunnels->front().Listen;
  EXPECT_EQ(l.Port, 0);
  EXPECT_FALSE(l.Certs);
  EXPECT_EQ(l.CACerts, (std::vector<std::string>{"", "x"}));
  ASSERT_TRUE(l.CADatas);
  EXPECT_TRUE(l.CADatas->empty());
  EXPECT_EQ(c.Tunnels->back().Connect.Addr, "");

  EXPECT_FALSE(decoded(R"({"tunnels": [], "tunnels": null})").Tunnels);
  EXPECT_EQ(decoded("null").User, "");
  EXPECT_EQ(decoded(R"({"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443},
      "connect": {"address": "127.0.0.1", "port": 80}}]})").Tunnels->front().Connect.CACerts, std::nullopt);
}

TEST(Decode, IntegerBounds) {
  Config c = decoded(R"({"tunnels": [{"listen": {"port": 2147483647}, "connect": {"port": -2147483648,
      "timeout": -0}}]})");
  EXPECT_EQ(c.Tunnels->front().Listen.Port, 2147483647);
  EXPECT_EQ(c.Tunnels->front().Connect.Port, -2147483648);
}

TEST(Decode, Errors) {
  auto tunnel = [](const std::string& side, const std::string& member) {
    return R"({"tunnels": [{")" + side + R"(": {)" + member + "}}]}";
  };
  struct {
    std::string json;
    std::string error;
  } cases[] = {
      {tunnel("listen", R"("port": "443")"), "json: cannot unmarshal string into tunnels[0].listen.port of type int32"},
      {tunnel("connect", R"("timeout": 1.0)"),
       "json: cannot unmarshal number 1.0 into tunnels[0].connect.timeout of type int32"},
      {tunnel("connect", R"("timeout": 1e2)"),
       "json: cannot unmarshal number 1e2 into tunnels[0].connect.timeout of type int32"},
      {tunnel("listen", R"("port": 2147483648)"),
       "json: cannot unmarshal number 2147483648 into tunnels[0].listen.port of type int32"},
      {tunnel("listen", R"("port": -2147483649)"),
       "json: cannot unmarshal number -2147483649 into tunnels[0].listen.port of type int32"},
      {tunnel("listen", R"("port": 99999999999999999999)"),
       "json: cannot unmarshal number 99999999999999999999 into tunnels[0].listen.port of type int32"},
      {tunnel("connect", R"("tls": 1)"), "json: cannot unmarshal number into tunnels[0].connect.tls of type bool"},
      {tunnel("connect", R"("TLS": "true")"),
       "json: cannot unmarshal string into tunnels[0].connect.tls of type bool"},
      {tunnel("listen", R"("ca": [1])"), "json: cannot unmarshal number into tunnels[0].listen.ca[0] of type string"},
      {tunnel("listen", R"("certs": [{"passphrase": false}])"),
       "json: cannot unmarshal bool into tunnels[0].listen.certs[0].passphrase of type string"},
      {R"({"user": {}})", "json: cannot unmarshal object into user of type string"},
      {R"({"tunnels": {}})", "json: cannot unmarshal object into tunnels of type array"},
      {R"({"tunnels": [{"listen": []}]})", "json: cannot unmarshal array into tunnels[0].listen of type object"},
      {R"(["x"])", "json: cannot unmarshal array into the configuration of type object"},
  };
  for (const auto& c : cases) {
    Config out;
    out.User = "kept";
    EXPECT_EQ(decodeJson(c.json, out).text(), c.error) << c.json;
    EXPECT_EQ(out.User, "kept") << "a failed decoding leaves the record alone";
  }
}

TEST(Decode, TextThatIsNotJson) {
  for (const char* json : {"", "{", R"({"user": "a",})", R"({"user": "a"} x)", "{\"user\": \"\xff\"}",
                           R"({"user": 'a'})"}) {
    Config out;
    Error err = decodeJson(json, out);
    ASSERT_TRUE(err) << json;
    EXPECT_EQ(err.text().rfind("parse error", 0), 0u) << err.text();
  }
}

// The JSON parser takes a NUL byte for the end of its input; a configuration with one must not
// lose what follows it without a word.
TEST(Decode, NulBytesAreRefusedWithTheirPosition) {
  using namespace std::string_literals;
  const struct {
    std::string json, error;
  } cases[] = {
      {"{\"tunnels\": []}\0{\"user\": \"x\"}"s, "parse error at line 1, column 16: invalid character NUL"},
      {"\0"s, "parse error at line 1, column 1: invalid character NUL"},
      {"{\n \"user\": \"a\"\n}\n\0"s, "parse error at line 4, column 1: invalid character NUL"},
  };
  for (const auto& c : cases) {
    Config out;
    EXPECT_EQ(decodeJson(c.json, out).text(), c.error);
    EXPECT_EQ(out.Tunnels, std::nullopt);
  }
}

TEST(Decode, DeepNestingIsRefusedNotRecursedInto) {
  Config out;
  EXPECT_EQ(decodeJson(std::string(100000, '[') + std::string(100000, ']'), out).text(),
            "JSON nesting deeper than 1000 levels");
}

TEST(Decode, FileFormIgnoresLoadedTexts) {
  FileConfig c;
  ASSERT_FALSE(decodeJson(R"({"tunnels": [{"listen": {"certs": [{"cert": "c", "cert_pem": "PEM",
      "passphrase": "pw"}], "ca_pem": {"not": "a list"}}}]})", c));
  EXPECT_EQ(c.Tunnels->front().Listen.Certs->front().CertFile, "c");
  EXPECT_EQ(c.Tunnels->front().Listen.Certs->front().Passphrase, "pw");
  EXPECT_EQ(encodeIndented(c, 4).find("pem"), std::string::npos);
}

TEST(Encode, StringEscapes) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\\b\f\n\r\t\x01\x1f\x7f", R"("\\\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\""},
      {"\xFF", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                 // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xE2\x82" "A", R"("\ufffd\ufffdA")"},             // truncated
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

Config loadedConfig() {
  CertKeyPair pair;
  pair.CertFile = "/etc/q/server.pem";
  pair.KeyFile = "/etc/q/server.key";
  pair.CertPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  pair.KeyPem = "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n";
  pair.Passphrase = "p<a>&b \"q\" \\";
  Tunnel t;
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = 443;
  t.Listen.Certs = std::vector<CertKeyPair>{pair};
  t.Listen.ClientAuth = "required";
  t.Listen.CADatas.emplace();
  t.Listen.Custom = "minversion: tls1.2";
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 8443;
  t.Connect.Timeout = 5;
  t.Connect.ConnectTLS = true;
  t.Connect.ServerName = "backend.test";
  t.Connect.ServerVerify = "cert";
  t.Connect.CACerts = std::vector<std::string>{"/etc/q/ca.pem"};
  t.Connect.CADatas = std::vector<CertItem>{{"/etc/q/ca.pem", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n"}};
  Config c;
  c.User = "nobody";
  c.Group = "nogroup";
  c.Tunnels = std::vector<Tunnel>{t};
  return c;
}

const char kHandoff[] = R"json({
 "user": "nobody",
 "group": "nogroup",
 "tunnels": [
  {
   "listen": {
    "address": "0.0.0.0",
    "port": 443,
    "certs": [
     {
      "cert": "/etc/q/server.pem",
      "key": "/etc/q/server.key",
      "cert_pem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      "key_pem": "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n",
      "passphrase": "p\u003ca\u003e\u0026b \"q\" \\"
     }
    ],
    "client-auth": "required",
    "client-verify": "",
    "ca": null,
    "ca_pem": [],
    "custom": "minversion: tls1.2"
   },
   "connect": {
    "address": "127.0.0.1",
    "port": 8443,
    "timeout": 5,
    "tls": true,
    "server-name": "backend.test",
    "certs": null,
    "server-verify": "cert",
    "ca": [
     "/etc/q/ca.pem"
    ],
    "ca_pem": [
     {
      "cert": "/etc/q/ca.pem",
      "cert_pem": "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n"
     }
    ],
    "custom": ""
   }
  }
 ]
})json";

TEST(Encode, HandoffTextByteForByteAndBack) {
  const Config original = loadedConfig();
  const std::string text = encodeHandoff(original);
  EXPECT_EQ(text, kHandoff);

  auto plain = PreprocessJson(text, "/tmp/quillmoor-123");
  ASSERT_FALSE(plain.error) << plain.error.text();
  Config back;
  ASSERT_FALSE(decodeJson(plain.value, back));
  EXPECT_EQ(back.Tunnels->front().Listen.Certs->front().Passphrase, "p<a>&b \"q\" \\");
  EXPECT_EQ(back.Tunnels->front().Listen.Certs->front().KeyPem, original.Tunnels->front().Listen.Certs->front().KeyPem);
  EXPECT_FALSE(back.Tunnels->front().Listen.CACerts);
  EXPECT_TRUE(back.Tunnels->front().Listen.CADatas && back.Tunnels->front().Listen.CADatas->empty());
  EXPECT_EQ(encodeHandoff(back), text);  // every member, absent and empty lists included
}

TEST(Encode, AbsentTunnelListInTheHandoffText) {
  Config c;
  c.User = "root";
  EXPECT_EQ(encodeHandoff(c), "{\n \"user\": \"root\",\n \"group\": \"\",\n \"tunnels\": []\n}");
  EXPECT_FALSE(PreprocessJson(encodeHandoff(c), "h").error);
  // The general writer keeps null, which the delimiter check refuses before the final brace.
  EXPECT_EQ(encodeIndented(c, 1), "{\n \"user\": \"root\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  EXPECT_EQ(PreprocessJson(encodeIndented(c, 1), "h").error.text(), "Invalid right delimiter (}]) in line 5 of file h");
}

TEST(Encode, StringUsesFourSpaces) {
  Config c = decoded(R"({"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443, "ca": []}}]})");
  const std::string expected = R"({
    "user": "",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 443,
                "certs": null,
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "ca_pem": null,
                "custom": ""
            },
            "connect": {
                "address": "",
                "port": 0,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": null,
                "server-verify": "",
                "ca": null,
                "ca_pem": null,
                "custom": ""
            }
        }
    ]
})";
  EXPECT_EQ(c.String(), expected);
}

// The listen side's time-outs and limit follow its first members, each only when the file gives
// it; null is no value.
TEST(Encode, LimitKeysOnlyWhenGivenAfterTheFirstMembers) {
  Config c = decoded(R"({"tunnels": [{"listen": {"max-connections": 5, "port": 1, "Handshake-Timeout": -1,
      "idle-timeout": null}}]})");
  const TCPListen& listen = c.Tunnels->front().Listen;
  EXPECT_EQ(listen.HandshakeTimeout, -1);
  EXPECT_FALSE(listen.IdleTimeout);
  EXPECT_EQ(listen.MaxConnections, 5);
  const std::string text = c.String();
  EXPECT_NE(text.find(R"("custom": "",
                "handshake-timeout": -1,
                "max-connections": 5
            },)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("idle-timeout"), std::string::npos);
  EXPECT_NE(fieldNameForm(c).find("Custom: HandshakeTimeout:-1 MaxConnections:5}"), std::string::npos)
      << fieldNameForm(c);
}

// The top-level keys of the daemon's life follow the tunnels, each only when the file gives it.
TEST(Encode, TopLevelLifeKeysOnlyWhenGivenAfterTheTunnels) {
  Config c = decoded(R"({"Workers": 3, "tunnels": [], "drain-timeout": null, "user": "u"})");
  EXPECT_EQ(c.Workers, 3);
  EXPECT_FALSE(c.DrainTimeout);
  EXPECT_EQ(c.String(), "{\n    \"user\": \"u\",\n    \"group\": \"\",\n    \"tunnels\": [],\n    \"workers\": 3\n}");
  EXPECT_EQ(fieldNameForm(c), "{User:u Group: Tunnels:[] Workers:3}");
  c.DrainTimeout.emplace(30);
  EXPECT_NE(encodeHandoff(c).find("\"tunnels\": [],\n \"drain-timeout\": 30,\n \"workers\": 3\n}"), std::string::npos)
      << encodeHandoff(c);
  EXPECT_EQ(decoded(R"({"tunnels": []})").String(), "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": []\n}");
}

TEST(Encode, FieldNameForm) {
  Config c = decoded(R"({"user": "nobody", "tunnels": [{"listen": {"address": "0.0.0.0", "port": 443,
      "certs": [{"cert": "a b", "passphrase": "x"}], "ca": ["c1", "c2"]}, "connect": {"tls": true}}]})");
  EXPECT_EQ(fieldNameForm(c),
            "{User:nobody Group: Tunnels:[{Listen:{Addr:0.0.0.0 Port:443 Certs:[{CertFile:a b KeyFile: CertPem: "
            "KeyPem: Passphrase:x}] ClientAuth: ClientVerify: CACerts:[c1 c2] CADatas:[] Custom:} "
            "Connect:{Addr: Port:0 Timeout:0 ConnectTLS:true ServerName: Certs:[] ServerVerify: CACerts:[] "
            "CADatas:[] Custom:}}]}");
  FileConfig f;
  ASSERT_FALSE(decodeJson(R"({"group": "g", "tunnels": [{}, {}]})", f));
  EXPECT_EQ(fieldNameForm(f),
            "{User: Group:g Tunnels:[{Listen:{Addr: Port:0 Certs:[] ClientAuth: ClientVerify: CACerts:[] Custom:} "
            "Connect:{Addr: Port:0 Timeout:0 ConnectTLS:false ServerName: Certs:[] ServerVerify: CACerts:[] "
            "Custom:}} {Listen:{Addr: Port:0 Certs:[] ClientAuth: ClientVerify: CACerts:[] Custom:} "
            "Connect:{Addr: Port:0 Timeout:0 ConnectTLS:false ServerName: Certs:[] ServerVerify: CACerts:[] "
            "Custom:}}]}");
}

// The identity rules come after the members a listen side always had, each list only when
// given, so that they reach the daemon child as written; null is no rule at all.
TEST(Encode, AllowRulesAfterTheListenSideMembersAndBack) {
  Config c = decoded(R"({"tunnels": [{"listen": {"Allow": {"dns": ["*.a.test"], "Email": [], "uri": null},
      "custom": "x"}}, {"listen": {"allow": null}}]})");
  const std::string text = encodeHandoff(c);
  const std::string listen = "    \"custom\": \"x\",\n    \"allow\": {\n     \"dns\": [\n      \"*.a.test\"\n     ],\n"
                             "     \"email\": []\n    }\n   },";
  EXPECT_NE(text.find(listen), std::string::npos) << text;
  auto plain = PreprocessJson(text, "/tmp/quillmoor-123");
  ASSERT_FALSE(plain.error) << plain.error.text();
  Config back;
  ASSERT_FALSE(decodeJson(plain.value, back));
  const AllowRules& allow = *back.Tunnels->front().Listen.Allow;
  EXPECT_EQ(allow.DNS, std::vector<std::string>{"*.a.test"});
  EXPECT_TRUE(allow.Email && allow.Email->empty());
  EXPECT_FALSE(allow.CN || allow.OU || allow.URI);
  EXPECT_FALSE(back.Tunnels->back().Listen.Allow);
  EXPECT_EQ(encodeHandoff(back), text);
  EXPECT_NE(fieldNameForm(c).find("Custom:x Allow:{DNS:[*.a.test] Email:[]}}"), std::string::npos) << fieldNameForm(c);
}

}  // namespace
}  // namespace qm
