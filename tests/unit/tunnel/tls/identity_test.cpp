// Client identity rules against certificates made by the openssl command, and the DNS patterns
// that validation refuses.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "common/ossl.h"
#include "config/validate.h"
#include "support/tlsfixtures.h"
#include "tunnel/tls/identity.h"

namespace qm {
namespace {

// The memory BIO reads from text without copying it, so text is declared first and outlives the
// BIO. A text that does not parse gives a null pointer, which callers have to check before they
// trust a result.
X509Ptr certOf(const std::string& name) {
  const std::string text = test::fixture(name + ".pem");
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

using Names = std::vector<std::string>;

// Exactly one list is set, even when values is empty, and a list that is present but empty admits
// nobody. A field name other than the first four falls through to Email, so a typing error in a
// row would test the wrong list.
AllowRules rules(const char* field, Names values) {
  AllowRules r;
  const std::string f = field;
  (f == "cn" ? r.CN : f == "ou" ? r.OU : f == "dns" ? r.DNS : f == "uri" ? r.URI : r.Email) = std::move(values);
  return r;
}

// id-full: CN "alice" and "Alice Smith", OU "eng" and "ops"; DNS a.example.com and
// Web.Example.NET, URI spiffe://example.org/ns/prod/sa/web, e-mail alice@example.com.
// id-cn: CN "a.example.com", OU "Eng", no alternative names. id-deep: CN "bob"; DNS
// a.b.example.com, example.com and *.example.org; URI https://a.example.com/.
TEST(IdentityRules, EachFieldAgainstEachCertificate) {
  // Each rule runs against all three certificates, so a row shows what it must not match as well.
  // "*.b.example.com" takes a.b.example.com from id-deep, with the star standing for "a", while
  // "*.example.com" does not match it, since the star covers one label only.
  struct Case {
    const char* name;
    AllowRules allow;
    bool full, cn, deep;  // matches id-full, id-cn, id-deep
  } cases[] = {
      {"cn, either of two entries", rules("cn", {"Alice Smith"}), true, false, false},
      {"cn is exact", rules("cn", {"Alice", "alice "}), false, false, false},
      {"cn among several values", rules("cn", {"carol", "bob", "a.example.com"}), false, true, true},
      {"ou, any of the subject's", rules("ou", {"ops"}), true, false, false},
      {"ou is exact", rules("ou", {"eng"}), true, false, false},
      {"ou is not cn", rules("ou", {"alice"}), false, false, false},
      {"dns exact", rules("dns", {"a.example.com"}), true, false, false},
      {"dns without regard to case", rules("dns", {"A.EXAMPLE.COM", "web.example.net"}), true, false, false},
      {"dns: a common name never stands in", rules("dns", {"a.example.com", "alice", "bob"}), true, false, false},
      {"dns star: one label", rules("dns", {"*.example.com"}), true, false, false},
      {"dns star: not two labels, not the bare parent", rules("dns", {"*.b.example.com"}), false, false, true},
      {"dns star, any case", rules("dns", {"*.EXAMPLE.net"}), true, false, false},
      {"dns: a star in the certificate matches nothing", rules("dns", {"a.example.org", "*.example.org"}), false,
       false, false},
      {"dns: the bare parent only by its own name", rules("dns", {"example.com"}), false, false, true},
      {"dns is no suffix match", rules("dns", {"example.com.", "xa.example.com"}), false, false, false},
      {"uri exact", rules("uri", {"spiffe://example.org/ns/prod/sa/web"}), true, false, false},
      {"uri is case-sensitive", rules("uri", {"SPIFFE://example.org/ns/prod/sa/web"}), false, false, false},
      {"uri is not a prefix", rules("uri", {"spiffe://example.org/ns/prod"}), false, false, false},
      {"uri is not dns", rules("uri", {"a.example.com"}), false, false, false},
      {"email exact", rules("email", {"alice@example.com"}), true, false, false},
      {"email is case-sensitive", rules("email", {"Alice@example.com"}), false, false, false},
      {"empty object: any certificate", AllowRules{}, true, true, true},
      {"a list given empty admits nobody", rules("dns", {}), false, false, false},
  };
  const X509Ptr full = certOf("id-full"), cn = certOf("id-cn"), deep = certOf("id-deep");
  // matches accepts a null pointer and returns an answer, so a fixture that failed to load would
  // pass for a plain mismatch in many rows.
  ASSERT_TRUE(full && cn && deep);
  for (const auto& c : cases) {
    const IdentityRules compiled(c.allow);
    EXPECT_EQ(compiled.matches(full.get()), c.full) << c.name;
    EXPECT_EQ(compiled.matches(cn.get()), c.cn) << c.name;
    EXPECT_EQ(compiled.matches(deep.get()), c.deep) << c.name;
  }
}

// One matching value in one field is enough. The CN and e-mail values here fit neither
// certificate, so the DNS pattern alone decides.
TEST(IdentityRules, ValuesOfSeveralFieldsAreAlternatives) {
  AllowRules allow;
  allow.CN = Names{"nobody"};
  allow.DNS = Names{"*.example.net"};
  allow.Email = Names{"bob@example.com"};
  const IdentityRules compiled(allow);
  // The temporary certificate lives until the end of the full expression, so the raw pointer stays
  // valid during the call.
  EXPECT_TRUE(compiled.matches(certOf("id-full").get()));  // by Web.Example.NET alone
  EXPECT_FALSE(compiled.matches(certOf("id-deep").get()));
  // Null stands for a client without a certificate, and no listed value can match it.
  EXPECT_FALSE(compiled.matches(nullptr));
  // Empty rules match even null, so matches alone does not enforce that a certificate was sent.
  EXPECT_TRUE(IdentityRules(AllowRules{}).matches(nullptr));
}

// An empty fault means the pattern is usable. A star must be the whole first label with another
// label after it: "*" alone has the star fault, while "*." passes that test and fails on the empty
// label after the dot. The final dot of "example.com." likewise leaves an empty last label.
TEST(IdentityRules, DnsPatternsThatCanNeverMatch) {
  struct Case {
    const char* pattern;
    const char* fault;
  } cases[] = {
      {"example.com", ""},
      {"*.example.com", ""},
      {"*.com", ""},
      {"Web.Example.NET", ""},
      {"", "is empty"},
      {"a*.example.com", "has a star that is not the whole leftmost label"},
      {"*a.example.com", "has a star that is not the whole leftmost label"},
      {"*.*.x", "has a star that is not the whole leftmost label"},
      {"a.*.example.com", "has a star that is not the whole leftmost label"},
      {"*", "has a star that is not the whole leftmost label"},
      {"**.example.com", "has a star that is not the whole leftmost label"},
      {"*.", "has an empty label"},
      {".example.com", "has an empty label"},
      {"a..example.com", "has an empty label"},
      {"example.com.", "has an empty label"},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsPatternFault(c.pattern), c.fault) << c.pattern;
}

}  // namespace
}  // namespace qm
