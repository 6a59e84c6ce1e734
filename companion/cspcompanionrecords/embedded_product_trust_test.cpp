#include "companion/cspcompanionrecords/embedded_product_trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/authority_material.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords {
namespace {

namespace cci = cspconnectioninfo;
using testkit::TrustFactory;

// The embedded test set's issue time (tools/embedded-trust-gen).
constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

// A set of embedded texts the test owns, and the values viewing them.
struct OwnedValues {
  TrustFactory::EmbeddedTrustTexts texts;
  cspproducttrust::EmbeddedProductValues View() const {
    return {texts.Profile,
            texts.BuildID,
            texts.Channel,
            texts.ManifestEnvelope,
            texts.BundleEnvelope,
            texts.RegistryEndpointID,
            texts.ReleaseClaim,
            texts.ReleaseManifestSHA256,
            true};
  }
};

std::string Text(base::ByteView bytes) { return base::EncodeBase64url(bytes); }
base::Bytes Decoded(const std::string& text) { return *base::DecodeBase64urlStrict(text, 65536); }

class EmbeddedProductTrustTest : public ::testing::Test {
 protected:
  OwnedValues Set(std::uint64_t issuedAtMS) {
    return {factory_.TestChannelEmbeddedTrust(issuedAtMS)};
  }
  cspidentity::Binding Companion(std::string_view kind = "companion",
                                 std::string_view realm = "test.realm") {
    return factory_.Identity("companion-a", kind, realm, 123456789, "Front desk", 1, kT0);
  }
  TrustFactory factory_;
};

TEST_F(EmbeddedProductTrustTest, TheBuildsReleaseIsTheTestProfilesCompanionRelease) {
  const auto& values = embeddedProductValues();
  EXPECT_EQ(values.ReleaseClaim, factory_.TestChannelEmbeddedTrust(kT0).ReleaseClaim);
  auto release = ASSERT_VALUE(PackagedProductRelease(At(kT0)));
  ASSERT_EQ(release.Keys.size(), 1u);
  EXPECT_EQ(release.Keys[0], base::ToBytes(factory_.PublicKey("root-a")));
  EXPECT_EQ(release.Release.Product(), "qs-companion");
  EXPECT_EQ(release.Release.Release(), TrustFactory::kTestCompanionRelease);
  EXPECT_EQ(release.Release.MinimumFor("qs-link").first, TrustFactory::kTestLinkMinimum);
  EXPECT_EQ(release.Release.MinimumFor("qs-mobile").first, TrustFactory::kTestMobileMinimum);
  EXPECT_EQ(release.Release.MinimumFor("qs-relay").first, TrustFactory::kTestRelayMinimum);
  EXPECT_EQ(release.Release.MinimumFor("qs-desktop").first, TrustFactory::kTestDesktopMinimum);
  clearProductKeys(release.Keys);
  EXPECT_EQ(release.Keys[0], base::Bytes(32, 0));

  // The testkit controllers' releases meet the companion's minimums.
  for (std::string_view product : {"qs-link", "qs-mobile", "qs-desktop"}) {
    SCOPED_TRACE(product);
    auto partner = ASSERT_VALUE(cspproductrelease::Verify(factory_.TestControllerRelease(product),
                                                          factory_.PublicKey("root-a")));
    EXPECT_FALSE(release.Release.RequirePartner(partner));
  }
  auto old = ASSERT_VALUE(cspproductrelease::Verify(
      factory_.TestControllerRelease("qs-link", TrustFactory::kTestLinkMinimum - 1),
      factory_.PublicKey("root-a")));
  EXPECT_NE(base::As<cspproductrelease::PartnerError>(release.Release.RequirePartner(old)),
            nullptr);
}

TEST_F(EmbeddedProductTrustTest, ProducerTrustAndReleaseOfTheSwappedSet) {
  const OwnedValues owned = Set(kT0);
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(owned.View());
  auto authority = ASSERT_VALUE(loadEmbeddedProducerTrust(At(kT0), Companion()));
  EXPECT_EQ(authority.Realm().text(), "test.realm");
  EXPECT_EQ(authority.ProductRole(), "qs-companion");

  const auto parts = factory_.ManufacturerBootstrap("qs-companion", kT0);
  const auto producer = factory_.ManufacturerProducer(parts, kT0);
  auto release = ASSERT_VALUE(loadEmbeddedProducerRelease(At(kT0), producer.Trust));
  EXPECT_EQ(release.Product(), "qs-companion");
  EXPECT_RESULT_ERROR(loadEmbeddedProducerRelease(At(kT0), cci::VerifiedProducerTrust()),
                      ErrEmbeddedServiceAuthority);
  EXPECT_RESULT_ERROR(loadEmbeddedProducerRelease(At(kT0 + 400 * kDay), producer.Trust),
                      ErrEmbeddedServiceAuthority);
}

TEST_F(EmbeddedProductTrustTest, TimeClientAndInstallationAuthorityAtTheWallClock) {
  // Issued at the wall clock's second, so that the parameterless forms verify.
  const auto nowMS = *base::SystemWallClock().Now().UnixMillis();
  const std::uint64_t issued = std::uint64_t(nowMS) / 1000 * 1000;
  const OwnedValues owned = Set(issued);
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(owned.View());
  auto installation = ASSERT_VALUE(packagedInstallationAuthority());
  EXPECT_EQ(installation.EarliestRootExpiryMS, issued + 40 * kDay);
  EXPECT_EQ(ASSERT_VALUE(packagedReleaseAuthorityExpiryMS()), issued + 40 * kDay);
  EXPECT_EQ(ASSERT_VALUE(packagedReleaseEncoding(At(issued))), Decoded(owned.texts.ReleaseClaim));
  auto client = ASSERT_VALUE(PackagedRegistryTimeClient());
  EXPECT_NE(client, nullptr);
  EXPECT_TRUE(packagedRegistryTimeClientAt(At(issued)));
  ASSERT_VALUE(verifyEmbeddedTimeAuthority(At(issued)));
}

TEST_F(EmbeddedProductTrustTest, ASwappedSetReachesAFakeRegistryOnLoopback) {
  testkit::FakeRegistry registry;
  ASSERT_FALSE(registry.Start());
  const auto nowMS = *base::SystemWallClock().Now().UnixMillis();
  const std::uint64_t issued = std::uint64_t(nowMS) / 1000 * 1000;
  const OwnedValues owned{
      factory_.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued)};
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(owned.View());
  auto authority = ASSERT_VALUE(loadEmbeddedProducerTrust(At(issued), Companion()));
  EXPECT_EQ(authority.RegistryEndpoint().NetworkPolicy, "test_loopback");
  auto client = ASSERT_VALUE(PackagedRegistryTimeClient());
  ASSERT_FALSE(client->Refresh(base::Context::Background()));
  ASSERT_TRUE(registry.WaitForConnections(1));
  EXPECT_EQ(registry.Connections()[0].operation, "time_reference");
}

// A value with one character swapped for its standard-base64 twin ("-" → "+",
// "_" → "/"), the decoded bytes otherwise right.
std::string StandardAlphabet(std::string text) {
  for (char& c : text) {
    if (c == '-') return c = '+', text;
    if (c == '_') return c = '/', text;
  }
  ADD_FAILURE() << "no - or _ in the text";
  return text;
}

TEST_F(EmbeddedProductTrustTest, RefusesBentValues) {
  const OwnedValues good = Set(kT0);
  const std::string buildID = good.texts.BuildID;
  base::Bytes offByOne = Decoded(buildID);
  offByOne[7] ^= 1;
  base::Bytes digest31 = Decoded(good.texts.ReleaseManifestSHA256);
  digest31.pop_back();
  base::Bytes badSignature = Decoded(good.texts.ReleaseClaim);
  badSignature.back() ^= 1;

  using Op = std::function<base::Error()>;
  const Op release = [] { return testkit::ErrorOf(PackagedProductRelease(At(kT0))); };
  const Op producer = [this] {
    return testkit::ErrorOf(loadEmbeddedProducerTrust(At(kT0), Companion()));
  };
  const Op timeClient = [] { return testkit::ErrorOf(packagedRegistryTimeClientAt(At(kT0))); };
  const Op timeAuthority = [] { return testkit::ErrorOf(verifyEmbeddedTimeAuthority(At(kT0))); };
  const Op installation = [] { return testkit::ErrorOf(packagedInstallationAuthority()); };

  struct Row {
    std::string name;
    std::function<void(TrustFactory::EmbeddedTrustTexts&)> bend;
    Op op;
    base::Error want;
  };
  const std::vector<Row> rows = {
      {"build id 31 bytes",
       [&](auto& t) { t.BuildID = Text(base::ByteView(Decoded(buildID)).first(31)); }, release,
       ErrEmbeddedPackageTrust},
      {"build id 33 bytes",
       [&](auto& t) {
         base::Bytes b = Decoded(buildID);
         b.push_back(0);
         t.BuildID = Text(b);
       },
       release, ErrEmbeddedPackageTrust},
      {"build id one byte off", [&](auto& t) { t.BuildID = Text(offByOne); }, release,
       ErrEmbeddedPackageTrust},
      {"build id 31 bytes, time client",
       [&](auto& t) { t.BuildID = Text(base::ByteView(Decoded(buildID)).first(31)); }, timeClient,
       cspproducttrust::ErrEmbeddedBuildIdentity},
      {"build id one byte off, time client", [&](auto& t) { t.BuildID = Text(offByOne); },
       timeClient, cspproducttrust::ErrEmbeddedTrust},
      {"digest of 31 bytes", [&](auto& t) { t.ReleaseManifestSHA256 = Text(digest31); }, release,
       ErrEmbeddedReleaseManifest},
      {"digest padded", [](auto& t) { t.ReleaseManifestSHA256 += "="; }, release,
       ErrEmbeddedReleaseManifest},
      {"claim padded", [](auto& t) { t.ReleaseClaim += "=="; }, release, ErrEmbeddedProducerValue},
      {"claim in the standard alphabet",
       [](auto& t) { t.ReleaseClaim = StandardAlphabet(t.ReleaseClaim); }, release,
       ErrEmbeddedProducerValue},
      {"claim of another digest",
       [&](auto& t) { t.ReleaseManifestSHA256 = Text(base::Bytes(32, 0x44)); }, release,
       ErrEmbeddedProductRelease},
      {"claim with a bad signature", [&](auto& t) { t.ReleaseClaim = Text(badSignature); }, release,
       ErrEmbeddedProductRelease},
      {"bent registry documents fall to the fixed text",
       [](auto& t) { t.ManifestEnvelope = "AAAA"; }, producer, ErrEmbeddedProducerAuthority},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedValues bent = good;
    row.bend(bent.texts);
    cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(bent.View());
    EXPECT_ERROR(row.op(), row.want);
  }

  // A channel that is not exactly "production" or "test" fails every operation.
  for (std::string_view channel : {"Test", "prod", "testing", ""}) {
    SCOPED_TRACE(channel);
    OwnedValues bent = good;
    bent.texts.Channel = std::string(channel);
    cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(bent.View());
    EXPECT_ERROR(release(), ErrEmbeddedPackageTrust);
    EXPECT_ERROR(producer(), ErrEmbeddedProducerAuthority);
    EXPECT_TRUE(timeClient());
    EXPECT_TRUE(timeAuthority());
    EXPECT_TRUE(installation());
  }
}

// The embedded values' signatures are checked once per process for their
// exact bytes: after the good set has passed, sets that differ from it only
// in the last bit of one signature are still refused, and the good set still
// passes; every window is still read at each call's own time.
TEST_F(EmbeddedProductTrustTest, KeptSignaturesAnswerOnlyTheirBytesAndWindowsAreReadEachCall) {
  const OwnedValues good = Set(kT0);
  const auto lastBitFlipped = [](const std::string& text) {
    base::Bytes bytes = Decoded(text);
    bytes.back() ^= 1;  // the signature ends each envelope
    return Text(bytes);
  };
  OwnedValues badClaim = good;
  badClaim.texts.ReleaseClaim = lastBitFlipped(good.texts.ReleaseClaim);
  OwnedValues badManifest = good;
  badManifest.texts.ManifestEnvelope = lastBitFlipped(good.texts.ManifestEnvelope);
  OwnedValues badBundle = good;
  badBundle.texts.BundleEnvelope = lastBitFlipped(good.texts.BundleEnvelope);

  // The update root is valid from a day before to 40 days after kT0.
  const std::uint64_t outside[] = {kT0 - kDay - 1, kT0 + 40 * kDay + 1, kT0 + 400 * kDay};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(good.View());
      for (int again = 0; again < 2; ++again) {
        ASSERT_VALUE(PackagedProductRelease(At(kT0)));
        ASSERT_VALUE(loadEmbeddedProducerTrust(At(kT0), Companion()));
        ASSERT_VALUE(packagedRegistryTimeClientAt(At(kT0)));
        ASSERT_VALUE(verifyEmbeddedTimeAuthority(At(kT0)));
      }
      for (std::uint64_t ms : outside) {
        SCOPED_TRACE(ms);
        EXPECT_RESULT_ERROR(PackagedProductRelease(At(ms)), cci::ErrReleaseRoot);
        EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(ms), Companion()),
                            ErrEmbeddedProducerAuthority);
        EXPECT_FALSE(packagedRegistryTimeClientAt(At(ms)));
        EXPECT_FALSE(verifyEmbeddedTimeAuthority(At(ms)));
      }
    }
    {
      cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(badClaim.View());
      EXPECT_RESULT_ERROR(PackagedProductRelease(At(kT0)), ErrEmbeddedProductRelease);
      // The registry documents are the good set's own.
      EXPECT_TRUE(loadEmbeddedProducerTrust(At(kT0), Companion()));
    }
    const std::pair<const OwnedValues*, base::Error> bent[] = {
        {&badManifest, cci::ErrManifestSignature}, {&badBundle, cci::ErrRegistryUpdate}};
    for (const auto& [bad, signatureRefused] : bent) {
      SCOPED_TRACE(signatureRefused.Message());
      cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(bad->View());
      EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(kT0), Companion()),
                          ErrEmbeddedProducerAuthority);
      EXPECT_RESULT_ERROR(verifyEmbeddedTimeAuthority(At(kT0)), signatureRefused);
      EXPECT_RESULT_ERROR(packagedRegistryTimeClientAt(At(kT0)), signatureRefused);
      // The release claim is the good set's own.
      EXPECT_TRUE(PackagedProductRelease(At(kT0)));
    }
  }
}

TEST_F(EmbeddedProductTrustTest, ReleaseKeysAreCheckedBeforeAnySignature) {
  OwnedValues bent = Set(kT0);
  base::Bytes claim = Decoded(bent.texts.ReleaseClaim);
  claim.back() ^= 1;  // a signature that would fail
  bent.texts.ReleaseClaim = Text(claim);
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(bent.View());
  // The update root is valid from a day before to 40 days after kT0.
  for (std::uint64_t ms : {kT0 - kDay - 1, kT0 + 40 * kDay + 1}) {
    SCOPED_TRACE(ms);
    EXPECT_RESULT_ERROR(PackagedProductRelease(At(ms)), cci::ErrReleaseRoot);
  }
  EXPECT_RESULT_ERROR(PackagedProductRelease(base::WallTime()), ErrEmbeddedReleaseAuthority);
  EXPECT_RESULT_ERROR(PackagedProductRelease(base::WallTime::FromUnixMillis(-1)),
                      ErrEmbeddedReleaseAuthority);
}

TEST_F(EmbeddedProductTrustTest, ReleaseOfAnotherProfileRole) {
  const OwnedValues good = Set(kT0);
  auto relay = factory_.ManufacturerBootstrap("qs-relay", kT0);
  auto profile =
      ASSERT_VALUE(cci::ParseArtifactTrustProfile(factory_.SignBootstrap(relay).Profile));
  EXPECT_RESULT_ERROR(
      verifyProducerPackageRelease(profile, Decoded(good.texts.ReleaseClaim), At(kT0),
                                   Decoded(good.texts.ReleaseManifestSHA256)),
      ErrEmbeddedReleaseAuthority);
}

TEST_F(EmbeddedProductTrustTest, ProducerAuthorityRefusals) {
  const OwnedValues good = Set(kT0);
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(good.View());
  EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(base::WallTime(), Companion()),
                      ErrEmbeddedProducerAuthority);
  EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(kT0), Companion("agent")),
                      ErrEmbeddedProducerAuthority);
  // Kind and binding are refused before the realm could be compared.
  EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(kT0), Companion("agent", "other.realm")),
                      ErrEmbeddedProducerAuthority);
  EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(kT0), cspidentity::Binding()),
                      ErrEmbeddedProducerAuthority);
  EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(kT0), Companion("companion", "other.realm")),
                      ErrEmbeddedServiceRealm);
  // Documents out of their window give the fixed text, not the documents' own.
  EXPECT_RESULT_ERROR(loadEmbeddedProducerTrust(At(kT0 + 400 * kDay), Companion()),
                      ErrEmbeddedProducerAuthority);
}

TEST(DecodeEmbeddedProducerValue, StrictUnpaddedBase64url) {
  struct Row {
    std::string_view text;
    std::size_t max;
    std::vector<std::uint8_t> want;  // empty: refused
  };
  const Row rows[] = {
      {"AAEC", 3, {0, 1, 2}},
      {"_-8", 2, {0xff, 0xef}},
      {"AA", 1, {0}},
      {"AAEC", 2, {}},  // longer than 2 bytes' text, refused before decoding
      {"AAE", 1, {}},   // decodes to more than the maximum
      {"AAEC", 0, {}},  // no maximum
      {"", 3, {}},      // empty
      {"AAE=", 3, {}},  // padding
      {"AA==", 3, {}},
      {"/+8", 2, {}},   // the standard alphabet
      {"AB", 1, {}},    // non-zero trailing bits
      {"A", 3, {}},     // no whole byte
      {"AA E", 3, {}},  // white space
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " max " + std::to_string(row.max));
    auto got = decodeEmbeddedProducerValue(row.text, row.max);
    if (row.want.empty()) {
      EXPECT_RESULT_ERROR(got, ErrEmbeddedProducerValue);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::vector<std::uint8_t>(got->view().begin(), got->view().end()), row.want);
    }
  }
}

TEST(EmbeddedProductTrustErrors, InstallationAuthorityRefusalIsTheCustomerRuntimesValue) {
  // Installation admission compares this refusal by identity.
  EXPECT_TRUE(base::Is(ErrPackagedCustomerRuntimeAuthority, ErrRuntimeAuthorityUnavailable));
}

}  // namespace
}  // namespace cspcompanionrecords
