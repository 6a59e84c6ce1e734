// Freed memory holds nothing of a verified document once it is let go: not
// when its claims are refused at verification, not when a holder drops it or
// assigns another over it.
#include <gtest/gtest.h>

#include <optional>

#include "companion/cspidentity/account_document.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/trust_factory.h"

namespace cspidentity {
namespace {

constexpr std::uint64_t kT0 = 1767225600;  // seconds
constexpr std::uint64_t kDayMS = 86400000;
constexpr std::string_view kIssuer = "https://accounts.example.test";
constexpr std::string_view kAudience = "qs-companion:123456789";
constexpr std::string_view kLease = "telvora-runtime-lease+jwt";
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
    std::string payload = "{\"iss\":\"" + std::string(kIssuer) + "\",\"aud\":\"" +
                          std::string(kAudience) + "\",\"iat\":" + std::to_string(kT0) +
                          ",\"nbf\":" + std::to_string(nbf) + ",\"exp\":" +
                          std::to_string(kT0 + 900) + ",\"note\":\"" + std::string(kClaimMarker) +
                          "\"}";
    return trust.AccountJWS("account-authority", testkit::TrustFactory::AccountHeader(entry, kLease),
                            payload);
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
      return ASSERT_VALUE(VerifyAccountDocument(policy, text, kLease, kAudience, kT0 * 1000 + 2000));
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
