#include "companion/cspupdatepolicy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/cspupdatepolicy/policy_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspupdatepolicy {
namespace {

using namespace policy_testing;

class PolicyTest : public ::testing::Test {
 protected:
  platform::ScratchDir scratch_;
  OpenSSLSigner signer_{scratch_.path(), Seed()};
  base::Bytes key_ = PublicKey();
};

TEST_F(PolicyTest, SignedPolicyVerifiesAndDecides) {
  const std::string body = BodyText(
      7, CompanionProduct() + "," + ProductText("qs-desktop") + "," + ProductText("qs-relay"));
  const std::string envelope = signer_.Envelope(body);
  const Verified v = ASSERT_VALUE(Verify(base::AsBytes(envelope), key_));
  EXPECT_EQ(v.body.revision, 7u);
  EXPECT_EQ(v.body.publishedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(v.body.refreshAfter, "2026-01-02T00:00:00Z");
  ASSERT_EQ(v.body.products.size(), 3u);
  EXPECT_EQ(base::AsString(v.EnvelopeBytes), envelope);
  EXPECT_EQ(base::AsString(v.BodyBytes), body);
  EXPECT_EQ(EncodeBody(v.body), body);

  const std::string url = "https://download.example/companion";
  struct Case {
    std::string product;
    std::uint64_t release;
    UpdateDecision want;
  } cases[] = {
      {"qs-companion", 9, {"discouraged", 9, 10, 20, url}},
      {"qs-companion", 10, {"update_available", 10, 10, 20, url}},
      {"qs-companion", 19, {"update_available", 19, 10, 20, url}},
      {"qs-companion", 20, {"current", 20, 10, 20, url}},
      {"qs-companion", UINT64_MAX, {"current", UINT64_MAX, 10, 20, url}},
      {"qs-companion", 0, {"unknown", 0, 0, 0, ""}},
      {"qs-mobile", 5, {"unknown", 5, 0, 0, ""}},  // known but not listed
      {"qs-other", 5, {"unknown", 5, 0, 0, ""}},
      {"qs-relay", 1, {"current", 1, 1, 1, "https://download.example/qs-relay"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.Decision(c.product, c.release), c.want) << c.product << " " << c.release;
  }
}

TEST_F(PolicyTest, AcceptedForms) {
  const std::string cases[] = {
      BodyText(1, CompanionProduct(), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"),
      BodyText(1, CompanionProduct(), "2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z"),
      BodyText(1, CompanionProduct(), "2024-02-29T23:59:59-09:30", "2099-12-31T23:59:59Z"),
      BodyText(
          1,
          R"({"product":"qs-companion","minimum_allowed_release":1,"recommended_release":1,"latest_url":"","download_unavailable":true})"),
      BodyText(1, CompanionProduct("https://x.example/a?b=1\\u0026c=\\u003cd\\u003e\\u2028")),
      BodyText(18446744073709551615u, CompanionProduct()),
  };
  for (const std::string& body : cases) {
    EXPECT_TRUE(Verify(base::AsBytes(signer_.Envelope(body)), key_).has_value()) << body;
  }
}

TEST_F(PolicyTest, Refusals) {
  const std::string good = BodyText(1, CompanionProduct());
  const std::string envelope = signer_.Envelope(good);
  std::string products17;
  for (int i = 0; i < 17; ++i) products17 += (i ? "," : "") + CompanionProduct();

  struct EnvelopeCase {
    const char* what;
    std::string envelope;
    base::Error want;
  };
  const std::string goodSignature = signer_.Sign(std::string(kSignatureLabel) + good);
  std::string swapped = envelope;
  {
    // "body" and "signature" exchanged in place.
    const std::size_t b = swapped.find(R"("body":)"), s = swapped.find(R"(,"signature":)");
    const std::string bodyMember = swapped.substr(b, s - b);
    const std::string sigMember = swapped.substr(s + 1, swapped.size() - 1 - (s + 1));
    swapped = R"({"format":"quorvel-stack-update-policy-envelope-v1",)" + sigMember + "," +
              bodyMember + "}";
  }
  std::string spaced = envelope;
  spaced.replace(spaced.find(R"("body":)"), 7, R"("body": )");
  const std::vector<EnvelopeCase> envelopes = {
      {"trailing line feed", envelope + "\n", ErrEnvelope},
      {"space after a colon", spaced, ErrEnvelope},
      {"members in another order", swapped, ErrEnvelope},
      {"unknown member", envelope.substr(0, envelope.size() - 1) + R"(,"x":"y"})", ErrEnvelope},
      {"other format",
       std::string(envelope).replace(envelope.find("envelope-v1"), 11, "envelope-v2"), ErrEnvelope},
      {"empty", "", ErrEnvelope},
      {"131073 bytes", envelope + std::string(131073 - envelope.size(), ' '), ErrEnvelope},
      {"padded body",
       OpenSSLSigner::EnvelopeWith(good, goodSignature)
           .insert(envelope.find(R"(","signature")"), "=="),
       ErrEncoding},
      {"empty body", OpenSSLSigner::EnvelopeWith("", goodSignature), ErrEncoding},
      {"body with unused bits set",
       R"({"format":"quorvel-stack-update-policy-envelope-v1","body":"eHh","signature":")" +
           base::EncodeBase64url(base::AsBytes(goodSignature)) + R"("})",
       ErrEncoding},
      {"body in standard base64",
       R"({"format":"quorvel-stack-update-policy-envelope-v1","body":"+/8","signature":")" +
           base::EncodeBase64url(base::AsBytes(goodSignature)) + R"("})",
       ErrEncoding},
      {"short signature", OpenSSLSigner::EnvelopeWith(good, goodSignature.substr(0, 63)),
       ErrSignature},
      {"signature of other bytes", OpenSSLSigner::EnvelopeWith(good + " ", goodSignature),
       ErrSignature},
  };
  for (const EnvelopeCase& c : envelopes) {
    EXPECT_RESULT_ERROR(Verify(base::AsBytes(c.envelope), key_), c.want) << c.what;
  }
  EXPECT_RESULT_ERROR(Verify(base::AsBytes(envelope), OtherPublicKey()), ErrSignature);
  EXPECT_RESULT_ERROR(Verify(base::AsBytes(envelope), base::ByteView(key_).first(31)), ErrEnvelope);

  struct BodyCase {
    const char* what;
    std::string body;
  };
  const std::vector<BodyCase> bodies = {
      {"numeric zero offset", BodyText(1, CompanionProduct(), "2026-01-01T00:00:00+00:00")},
      {"negative zero offset", BodyText(1, CompanionProduct(), "2026-01-01T00:00:00-00:00")},
      {"fractional seconds", BodyText(1, CompanionProduct(), "2026-01-01T00:00:00.5Z")},
      {"lower-case z", BodyText(1, CompanionProduct(), "2026-01-01T00:00:00z")},
      {"day 30 of February", BodyText(1, CompanionProduct(), "2026-02-30T00:00:00Z")},
      {"refresh before published",
       BodyText(1, CompanionProduct(), "2026-01-02T00:00:00Z", "2026-01-01T23:59:59Z")},
      {"refresh before published by its offset",
       BodyText(1, CompanionProduct(), "2026-01-01T00:00:00Z", "2026-01-01T00:30:00+01:00")},
      {"products out of order", BodyText(1, ProductText("qs-desktop") + "," + CompanionProduct())},
      {"product twice", BodyText(1, CompanionProduct() + "," + CompanionProduct())},
      {"17 products", BodyText(1, products17)},
      {"no products", BodyText(1, "")},
      {"unknown product", BodyText(1, ProductText("qs-other"))},
      {"http latest_url", BodyText(1, CompanionProduct("http://download.example/c"))},
      {"upper-case scheme", BodyText(1, CompanionProduct("HTTPS://download.example/c"))},
      {"latest_url over 2048 bytes",
       BodyText(1, CompanionProduct("https://x.example/" + std::string(2031, 'a')))},
      {"download_unavailable with a URL",
       BodyText(
           1,
           R"({"product":"qs-companion","minimum_allowed_release":1,"recommended_release":1,"latest_url":"https://x.example/","download_unavailable":true})")},
      {"download_unavailable written false",
       BodyText(
           1,
           R"({"product":"qs-companion","minimum_allowed_release":1,"recommended_release":1,"latest_url":"https://x.example/","download_unavailable":false})")},
      {"empty URL without download_unavailable", BodyText(1, CompanionProduct(""))},
      {"minimum 0",
       BodyText(
           1,
           R"({"product":"qs-companion","minimum_allowed_release":0,"recommended_release":1,"latest_url":"https://x.example/"})")},
      {"recommended below minimum",
       BodyText(
           1,
           R"({"product":"qs-companion","minimum_allowed_release":2,"recommended_release":1,"latest_url":"https://x.example/"})")},
      {"revision 0", BodyText(0, CompanionProduct())},
      {"revision over 64 bits",
       BodyText(1, CompanionProduct()).replace(54, 1, "18446744073709551616")},
      {"other body format", std::string(good).replace(good.find("policy-v1"), 9, "policy-v2")},
      {"member order", R"({"revision":1,"format":"quorvel-stack-update-policy-v1",)" +
                           good.substr(good.find(R"("published_at")"))},
      {"unknown member", good.substr(0, good.size() - 1) + R"(,"note":"x"})"},
      {"missing member",
       std::string(
           R"({"format":"quorvel-stack-update-policy-v1","revision":1,"published_at":"2026-01-01T00:00:00Z","products":[)") +
           CompanionProduct() + "]}"},
      {"trailing line feed", good + "\n"},
      {"space after a colon",
       std::string(good).replace(good.find(R"("revision":)"), 11, R"("revision": )")},
      {"escaped slash", BodyText(1, CompanionProduct("https:\\/\\/x.example\\/"))},
      {"unescaped less-than", BodyText(1, CompanionProduct("https://x.example/<"))},
  };
  for (const BodyCase& c : bodies) {
    EXPECT_RESULT_ERROR(Verify(base::AsBytes(signer_.Envelope(c.body)), key_), ErrBody) << c.what;
  }
}

TEST_F(PolicyTest, ExactlyOneKeyMustAccept) {
  const std::string envelope = signer_.Envelope(BodyText(3, CompanionProduct()));
  const base::Bytes other = OtherPublicKey();
  EXPECT_TRUE(
      VerifyWithKeys(base::AsBytes(envelope), std::vector<base::Bytes>{other, key_}).has_value());
  EXPECT_TRUE(VerifyWithKeys(base::AsBytes(envelope), std::vector<base::Bytes>{key_}).has_value());
  EXPECT_RESULT_ERROR(VerifyWithKeys(base::AsBytes(envelope), std::vector<base::Bytes>{key_, key_}),
                      ErrManufacturerSignature);
  EXPECT_RESULT_ERROR(VerifyWithKeys(base::AsBytes(envelope), std::vector<base::Bytes>{other}),
                      ErrManufacturerSignature);
  EXPECT_RESULT_ERROR(VerifyWithKeys(base::AsBytes(envelope), std::vector<base::Bytes>{}),
                      ErrManufacturerSignature);
  EXPECT_RESULT_ERROR(
      VerifyWithKeys(base::AsBytes(envelope + "\n"), std::vector<base::Bytes>{key_}),
      ErrManufacturerSignature);
}

TEST(TimeText, RoundTripOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01T01:00:00+01:00", 1767225600},
      {"2025-12-31T23:00:00-01:00", 1767225600},
      {"2000-02-29T12:00:00Z", 951825600},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+00:00", std::nullopt},
      {"2026-01-01T00:00:00.000Z", std::nullopt},
      {"2026-01-01t00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:60Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+0100", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeText(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace cspupdatepolicy
