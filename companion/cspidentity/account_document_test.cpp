#include "companion/cspidentity/account_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/encoding.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspidentity {
namespace {

constexpr std::uint64_t kT0 = 1767225600;  // seconds
constexpr std::uint64_t kDayMS = 86400000;
constexpr std::string_view kIssuer = "https://accounts.example.test";
constexpr std::string_view kAudience = "qs-companion:123456789";
constexpr std::string_view kLease = "telvora-runtime-lease+jwt";

std::string Payload(std::uint64_t iat, std::uint64_t nbf, std::uint64_t exp,
                    std::string_view extra = "") {
  return "{\"iss\":\"" + std::string(kIssuer) + "\",\"aud\":\"" + std::string(kAudience) +
         "\",\"iat\":" + std::to_string(iat) + ",\"nbf\":" + std::to_string(nbf) +
         ",\"exp\":" + std::to_string(exp) + std::string(extra) + "}";
}

class AccountDocumentTest : public testing::Test {
 protected:
  AccountDocumentTest()
      : entry(trust.AccountAuthority(
            "account-authority", kIssuer, kT0 * 1000 - kDayMS, kT0 * 1000 + 365 * kDayMS,
            {"qs-companion", "qs-link"},
            {"account_assignment", "account_presentation", "account_runtime_lease",
             "account_service_grant", "registry_bootstrap", "registry_operator_challenge"})),
        policy(ASSERT_VALUE(
            NewPackagedAccountVerificationPolicy("qs-companion", std::vector{entry}))) {}

  std::string Jws(std::string_view typ, std::string_view payload) {
    return trust.AccountJWS("account-authority", testkit::TrustFactory::AccountHeader(entry, typ),
                            payload);
  }
  base::Error Check(std::string_view compact, std::string_view typ = kLease,
                    std::uint64_t nowMS = kT0 * 1000 + 1000) {
    return testkit::ErrorOf(VerifyAccountDocument(policy, compact, typ, kAudience, nowMS));
  }

  testkit::TrustFactory trust;
  AccountAuthorityEntry entry;
  AccountVerificationPolicy policy;
};

TEST_F(AccountDocumentTest, DocumentMintedByPyJWTVerifies) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspidentity/testdata/account_jws_vectors.txt");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(base::ToHex(entry.KeyID), v["key_id"]);
  auto doc =
      VerifyAccountDocument(policy, v["runtime_lease"], kLease, kAudience, kT0 * 1000 + 1000);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->Expires(), kT0 + 900);
  EXPECT_EQ(doc->Compact(), v["runtime_lease"]);
  EXPECT_EQ(doc->String(), "Telvora Account document [redacted]");
  EXPECT_TRUE(doc->Authority() == entry);
  // Our own minting of the same values gives the same bytes.
  EXPECT_EQ(Jws(kLease, Payload(kT0, kT0, kT0 + 900, ",\"sub\":\"lease-1\"")), v["runtime_lease"]);
}

TEST_F(AccountDocumentTest, RefusalTable) {
  const std::string good = Payload(kT0, kT0, kT0 + 900);
  const std::string kid = base::EncodeBase64url(entry.KeyID);
  auto header = [&](std::string_view h) { return trust.AccountJWS("account-authority", h, good); };
  auto withPayloadSegment = [&](std::string_view segment) {
    std::string h =
        base::EncodeBase64url(base::AsBytes(testkit::TrustFactory::AccountHeader(entry, kLease)));
    std::string input = h + "." + std::string(segment);
    return input + "." +
           base::EncodeBase64url(trust.Sign("account-authority", "", base::AsBytes(input)));
  };
  std::string payloadB64 = base::EncodeBase64url(base::AsBytes(good + " "));  // 1 mod 3 bytes
  std::string trailing = payloadB64;
  trailing.back() = trailing.back() == 'A' ? 'B' : char(trailing.back() + 1);
  base::Bytes kidBytes = base::ToBytes(entry.KeyID.view());
  std::string standardKid = kid;
  for (char& c : standardKid) c = c == '-' ? '+' : c == '_' ? '/' : c;

  const std::pair<const char*, std::string> cases[] = {
      {"fourth header member", header(R"({"alg":"EdDSA","crit":["x"],"kid":")" + kid +
                                      R"(","typ":"telvora-runtime-lease+jwt"})")},
      {"null kid", header(R"({"alg":"EdDSA","kid":null,"typ":"telvora-runtime-lease+jwt"})")},
      {"typ in upper case",
       header(R"({"alg":"EdDSA","kid":")" + kid + R"(","typ":"Telvora-runtime-lease+jwt"})")},
      {"member name in upper case",
       header(R"({"ALG":"EdDSA","kid":")" + kid + R"(","typ":"telvora-runtime-lease+jwt"})")},
      {"kid padded",
       header(R"({"alg":"EdDSA","kid":")" + kid + R"(=","typ":"telvora-runtime-lease+jwt"})")},
      {"kid standard base64", header(R"({"alg":"EdDSA","kid":")" + standardKid +
                                     R"(","typ":"telvora-runtime-lease+jwt"})")},
      {"alg Ed25519",
       header(R"({"alg":"Ed25519","kid":")" + kid + R"(","typ":"telvora-runtime-lease+jwt"})")},
      {"payload with =", withPayloadSegment(payloadB64 + "==")},
      {"payload trailing bits", withPayloadSegment(trailing)},
      {"aud as a list",
       Jws(kLease, "{\"iss\":\"" + std::string(kIssuer) + "\",\"aud\":[\"" +
                       std::string(kAudience) + "\"],\"iat\":" + std::to_string(kT0) + ",\"nbf\":" +
                       std::to_string(kT0) + ",\"exp\":" + std::to_string(kT0 + 900) + "}")},
      {"iat 0", Jws(kLease, Payload(0, kT0, kT0 + 900))},
      {"exp = nbf", Jws(kLease, Payload(kT0, kT0, kT0))},
      {"nbf before iat", Jws(kLease, Payload(kT0, kT0 - 1, kT0 + 800))},
      {"iat as a string",
       Jws(kLease, "{\"iss\":\"" + std::string(kIssuer) + "\",\"aud\":\"" + std::string(kAudience) +
                       "\",\"iat\":\"" + std::to_string(kT0) + "\",\"nbf\":" + std::to_string(kT0) +
                       ",\"exp\":" + std::to_string(kT0 + 900) + "}")},
      {"other issuer",
       Jws(kLease, "{\"iss\":\"https://other.test\",\"aud\":\"" + std::string(kAudience) +
                       "\",\"iat\":" + std::to_string(kT0) + ",\"nbf\":" + std::to_string(kT0) +
                       ",\"exp\":" + std::to_string(kT0 + 900) + "}")},
      {"signed by another key",
       trust.AccountJWS("other", testkit::TrustFactory::AccountHeader(entry, kLease), good)},
      {"two dots only", Jws(kLease, good) + ".x"},
  };
  EXPECT_FALSE(Check(withPayloadSegment(base::EncodeBase64url(base::AsBytes(good)))));
  EXPECT_FALSE(Check(withPayloadSegment(payloadB64)));
  for (const auto& [name, compact] : cases) {
    SCOPED_TRACE(name);
    EXPECT_ERROR(Check(compact), ErrAccountAuthority);
  }
  EXPECT_FALSE(Check(Jws(kLease, Payload(kT0, kT0, kT0 + 2))));  // nbf = iat
  EXPECT_ERROR(Check(Jws(kLease, good), "telvora-other+jwt"), ErrAccountAuthority);
}

TEST_F(AccountDocumentTest, LifetimeAtTheLimitPerType) {
  const std::pair<std::string_view, std::uint64_t> types[] = {
      {"telvora-presentation+jwt", 2678400},
      {"telvora-runtime-lease+jwt", 900},
      {"telvora-runtime-reservation+jwt", 900},
      {"telvora-service-grant+jwt", 900},
      {"telvora-installation-runtime-lease+jwt", 60},
      {"telvora-installation-runtime-reservation+jwt", 120},
      {"telvora-installation-service-grant+jwt", 60},
      {"telvora-registry-assignment+jwt", 86400},
      {"telvora-operator-challenge+jwt", 900}};
  for (const auto& [typ, lifetime] : types) {
    SCOPED_TRACE(typ);
    EXPECT_FALSE(Check(Jws(typ, Payload(kT0, kT0, kT0 + lifetime)), typ));
    EXPECT_ERROR(Check(Jws(typ, Payload(kT0, kT0, kT0 + lifetime + 1)), typ), ErrAccountAuthority);
  }
  // No lifetime limit here for the registry bootstrap (its key stays valid a year).
  std::string_view boot = "telvora-registry-bootstrap+jwt";
  EXPECT_FALSE(Check(Jws(boot, Payload(kT0, kT0, kT0 + 300 * 86400)), boot));
}

TEST_F(AccountDocumentTest, SizeLimitsPerType) {
  // Pads the payload until the compact text is exactly `size` bytes.
  auto ofSize = [&](std::string_view typ, std::size_t size) {
    for (std::size_t pad = 0; pad < size; ++pad) {
      std::string compact =
          Jws(typ, Payload(kT0, kT0, kT0 + 60, ",\"p\":\"" + std::string(pad, 'x') + "\""));
      if (compact.size() == size) return compact;
      if (compact.size() > size) break;
    }
    return std::string();
  };
  std::string lease = ofSize(kLease, 4097),
              reservation = ofSize("telvora-runtime-reservation+jwt", 4097);
  if (lease.empty()) lease = ofSize(kLease, 4098);  // base64 lengths skip 4k+1 payload sizes
  ASSERT_FALSE(lease.empty());
  ASSERT_FALSE(reservation.empty());
  EXPECT_ERROR(Check(lease), ErrAccountAuthority);
  EXPECT_FALSE(Check(reservation, "telvora-runtime-reservation+jwt"));
  EXPECT_FALSE(Check(ofSize(kLease, 4096).empty() ? ofSize(kLease, 4095) : ofSize(kLease, 4096)));
}

TEST_F(AccountDocumentTest, CurrencyAndAuthorityWindow) {
  const std::uint64_t exp = kT0 + 900;
  auto doc = ASSERT_VALUE(VerifyAccountDocument(policy, Jws(kLease, Payload(kT0, kT0, exp)), kLease,
                                                kAudience, kT0 * 1000));
  EXPECT_FALSE(doc.RequireCurrentAt(exp * 1000 - 1));
  EXPECT_ERROR(doc.RequireCurrentAt(exp * 1000), ErrAccountAuthority);
  EXPECT_ERROR(doc.RequireCurrentAt(kT0 * 1000 - 1), ErrAccountAuthority);
  EXPECT_ERROR(VerifiedAccountDocument().RequireCurrentAt(kT0 * 1000), ErrAccountAuthority);

  // An authority ending before exp x 1000 makes the document fail outright; one
  // verified under a longer-lived policy fails once its entry ends.
  auto shortEntry =
      trust.AccountAuthority("account-authority", kIssuer, kT0 * 1000 - kDayMS, kT0 * 1000 + 600000,
                             {"qs-companion"}, {"account_runtime_lease"});
  auto shortPolicy =
      ASSERT_VALUE(NewPackagedAccountVerificationPolicy("qs-companion", std::vector{shortEntry}));
  std::string compact = trust.AccountJWS("account-authority",
                                         testkit::TrustFactory::AccountHeader(shortEntry, kLease),
                                         Payload(kT0, kT0, exp));
  EXPECT_RESULT_ERROR(VerifyAccountDocument(shortPolicy, compact, kLease, kAudience, kT0 * 1000),
                      ErrAccountAuthority);
  // iat before the key's first second is refused.
  auto late =
      trust.AccountAuthority("account-authority", kIssuer, kT0 * 1000 + 1, kT0 * 1000 + kDayMS,
                             {"qs-companion"}, {"account_runtime_lease"});
  auto latePolicy =
      ASSERT_VALUE(NewPackagedAccountVerificationPolicy("qs-companion", std::vector{late}));
  std::string early =
      trust.AccountJWS("account-authority", testkit::TrustFactory::AccountHeader(late, kLease),
                       Payload(kT0, kT0 + 2, kT0 + 60));
  EXPECT_RESULT_ERROR(
      VerifyAccountDocument(latePolicy, early, kLease, kAudience, kT0 * 1000 + 5000),
      ErrAccountAuthority);
  // A role the entry does not list.
  auto relayPolicy =
      ASSERT_VALUE(NewPackagedAccountVerificationPolicy("qs-relay", std::vector{entry}));
  EXPECT_RESULT_ERROR(VerifyAccountDocument(relayPolicy, Jws(kLease, Payload(kT0, kT0, exp)),
                                            kLease, kAudience, kT0 * 1000),
                      ErrAccountAuthority);
  EXPECT_FALSE(relayPolicy.SupportsRuntimeLease());
  EXPECT_TRUE(policy.SupportsPresentation());
}

// The verdicts follow from reading each text with a URL parser and writing
// it back. Checked by hand against node's WHATWG URL: every accepted text
// comes back unchanged (node adds "/" for an empty path, which this rule
// never has); for the refused ones it writes "https://h/x" for ":443/x",
// ":8443" for ":08443", ":0" for ":00", "/x" for "/./x", "/%2e/x" and
// "/.%2E/x", "/x/" for "/x/.", "/" for "/x/..", "[2001:db8::1]" for
// "[2001:DB8::1]" and "[2001:db8:0:0:0:0:0:1]", "[::ffff:102:304]" for
// "[::ffff:1.2.3.4]", "[1:0:0:1::1]" for "[1:0:0:1:0:0:0:1]", "1.2.0.3" for
// "1.2.3", "1.2.3.4" for "01.2.3.4", "1.2.3.4." and "0x1.2.3.4",
// "aa.example" for "a%41.example", and "h" for "H"; it does not parse
// ":70000", "[::1%25eth0]", "[1::2::3]", "[::1", "256.1.1.1", "a.1" and
// "xn--zz.example". "/t%zzx" and "/a|b" it leaves as they are, but they stay
// refused: a malformed escape, and a character outside the path set.
TEST(AccountIssuer, Table) {
  for (std::string_view good :
       {"https://accounts.example.test", "https://h", "https://h:8443", "https://h:65535",
        "https://h/tenant/a@b", "https://[2001:db8::1]", "https://[::1]:8443", "https://[::1]",
        "https://[1:0:0:1::1]", "https://[0:0:1::]", "https://a_b.example",
        "https://a.example/t%41x", "https://a.example/t%4ax", "https://h/%2F", "https://1.2.3.4",
        "https://xn--mnchen-3ya.de", "https://-a.example", "https://h/.x", "https://h/..x"})
    EXPECT_TRUE(accountIssuer(good)) << good;
  for (std::string_view bad :
       {// the shape
        "https://h/", "HTTPS://h", "Https://h", "https://:443", "https://h?", "https://h/?x",
        "https://u@h", "https://u:p@h", "https://h#f", "http://h", "https://", "https:///x",
        "https://h/a b", "https://h\\x", "mailto:x@h",
        // ports
        "https://h:", "https://h:44a", "https://h:70000", "https://h:443", "https://h:443/x",
        "https://h:08443", "https://h:00",
        // paths
        "https://h/./x", "https://h/%2e/x", "https://h/.%2E/x", "https://h/x/.", "https://h/x/..",
        "https://h/t%zzx", "https://h/t%4", "https://h/a|b",
        // IPv6 literals
        "https://[2001:DB8::1]", "https://[2001:db8:0:0:0:0:0:1]", "https://[::ffff:1.2.3.4]",
        "https://[1:0:0:1:0:0:0:1]", "https://[::1%25eth0]", "https://[1::2::3]", "https://[::1",
        "https://[]",
        // other hosts
        "https://H", "https://a%41.example", "https://1.2.3", "https://01.2.3.4",
        "https://1.2.3.4.", "https://256.1.1.1", "https://0x1.2.3.4", "https://a.1",
        "https://xn--zz.example"})
    EXPECT_FALSE(accountIssuer(bad)) << bad;
  EXPECT_FALSE(accountIssuer("https://" + std::string(505, 'a')));
  EXPECT_TRUE(accountIssuer("https://" + std::string(504, 'a')));
}

TEST_F(AccountDocumentTest, PolicyConstruction) {
  auto make = [&](std::string_view key) {
    return trust.AccountAuthority(key, kIssuer, 1, 2, {"qs-companion"}, {"account_presentation"});
  };
  std::vector<AccountAuthorityEntry> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(make("key-" + std::to_string(i)));
  EXPECT_TRUE(NewPackagedAccountVerificationPolicy("qs-companion", std::span(nine).first(8)));
  EXPECT_RESULT_ERROR(NewPackagedAccountVerificationPolicy("qs-companion", nine),
                      ErrAccountAuthority);
  std::vector<AccountAuthorityEntry> dup{make("a"), make("a")};
  EXPECT_RESULT_ERROR(NewPackagedAccountVerificationPolicy("qs-companion", dup),
                      ErrAccountAuthority);
  EXPECT_RESULT_ERROR(NewPackagedAccountVerificationPolicy("qs-other", std::vector{make("a")}),
                      ErrAccountAuthority);
  AccountAuthorityEntry descending = make("a");
  descending.ProductRoles = {"qs-link", "qs-companion"};
  EXPECT_ERROR(descending.Validate(), ErrAccountAuthority);
  AccountAuthorityEntry twice = make("a");
  twice.Purposes = {"account_presentation", "account_presentation"};
  EXPECT_ERROR(twice.Validate(), ErrAccountAuthority);
  AccountAuthorityEntry wrongID = make("a");
  wrongID.KeyEpoch = 2;
  EXPECT_ERROR(wrongID.Validate(), ErrAccountAuthority);
  EXPECT_FALSE(AccountVerificationPolicy().SupportsPresentation());
}

// Freed memory holds nothing of a verified document once it is let go: not
// when its claims are refused at verification, not when a holder drops it or
// assigns another over it.
// In the payload: seen as such in the decoded payload only.
constexpr std::string_view kClaimMarker = "MarkerOfALeaseClaim-3c9e5a7b1d";

class AccountDocumentWipeTest : public testing::Test {
 protected:
  AccountDocumentWipeTest()
      : entry(trust.AccountAuthority("account-authority", kIssuer, kT0 * 1000 - kDayMS,
                                     kT0 * 1000 + 365 * kDayMS, {"qs-companion"},
                                     {"account_runtime_lease"})),
        policy(ASSERT_VALUE(
            NewPackagedAccountVerificationPolicy("qs-companion", std::vector{entry}))) {}

  std::string Jws(std::uint64_t nbf) {
    std::string payload =
        Payload(kT0, nbf, kT0 + 900, ",\"note\":\"" + std::string(kClaimMarker) + "\"");
    return trust.AccountJWS("account-authority",
                            testkit::TrustFactory::AccountHeader(entry, kLease), payload);
  }
  // The signature segment: it appears only in the compact text itself.
  static std::string TextMarker(const std::string& compact) {
    return compact.substr(compact.rfind('.') + 1, 48);
  }

  testkit::TrustFactory trust;
  AccountAuthorityEntry entry;
  AccountVerificationPolicy policy;
};

// Signature and claims check out, but the document is not current yet.
TEST_F(AccountDocumentWipeTest, ADocumentRefusedAsNotCurrentLeavesNoText) {
  const std::string compact = Jws(kT0 + 60);
  const std::string marker = TextMarker(compact);
  testkit::FreedMemoryWatch watch(base::AsBytes(marker));
  auto refused = VerifyAccountDocument(policy, compact, kLease, kAudience, kT0 * 1000 + 1000);
  watch.Stop();
  EXPECT_RESULT_ERROR(refused, ErrAccountAuthority);
  EXPECT_EQ(watch.Unwiped(), 0u);
}

// A holder that refuses an accepted document's claims drops it; one that
// keeps a newer document assigns it over the old one (by copy or by move).
TEST_F(AccountDocumentWipeTest, ADroppedOrReplacedDocumentLeavesNoTextOrPayload) {
  const std::string compact = Jws(kT0);
  const std::string other = Jws(kT0 + 1);
  const std::string markers[] = {TextMarker(compact), std::string(kClaimMarker)};
  for (const std::string& marker : markers) {
    auto verify = [&](const std::string& text) {
      return ASSERT_VALUE(
          VerifyAccountDocument(policy, text, kLease, kAudience, kT0 * 1000 + 2000));
    };
    std::optional<VerifiedAccountDocument> dropped(verify(compact));
    VerifiedAccountDocument copied = verify(compact), moved = verify(compact);
    const VerifiedAccountDocument replacement = verify(other);
    testkit::FreedMemoryWatch watch(base::AsBytes(marker));
    dropped.reset();
    copied = replacement;
    moved = VerifiedAccountDocument(replacement);
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u) << marker;
    EXPECT_EQ(copied.Compact(), other);
    EXPECT_EQ(moved.Compact(), other);
  }
}

// Assigning a document to itself keeps it whole: what it holds is not wiped
// as the text of a replaced document would be.
TEST_F(AccountDocumentWipeTest, ADocumentAssignedToItselfKeepsItsTextAndPayload) {
  const std::string compact = Jws(kT0);
  VerifiedAccountDocument doc =
      ASSERT_VALUE(VerifyAccountDocument(policy, compact, kLease, kAudience, kT0 * 1000 + 2000));
  const std::optional<base::Bytes> payload = doc.Payload();
  ASSERT_TRUE(payload);
  VerifiedAccountDocument& same = doc;
  doc = same;
  EXPECT_EQ(doc.Compact(), compact);
  EXPECT_EQ(doc.Payload(), payload);
  doc = std::move(same);
  EXPECT_EQ(doc.Compact(), compact);
  EXPECT_EQ(doc.Payload(), payload);
  EXPECT_FALSE(doc.RequireCurrentAt(kT0 * 1000 + 2000));
}

}  // namespace
}  // namespace cspidentity
