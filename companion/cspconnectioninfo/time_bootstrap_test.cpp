#include "companion/cspconnectioninfo/time_bootstrap.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::uint64_t kHour = 3600000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

using Delegated = testkit::TrustFactory::DelegatedBootstrap;

TEST(TimeAnchorTest, Table) {
  constexpr std::uint64_t lo = kT0, hi = kT0 + kDay;
  struct Case {
    const char* name;
    base::WallTime local;
    std::uint64_t lower, upper;
    std::optional<std::uint64_t> anchor;  // nullopt: refused
    base::Error error;
  };
  const Case cases[] = {
      {"interval of exactly 4000 ms, local before", At(lo - 5), lo, lo + 4000, lo, {}},
      {"interval of exactly 4000 ms, local at lower", At(lo), lo, lo + 4000, lo, {}},
      {"interval of 3999 ms", At(lo), lo, lo + 3999, std::nullopt, ErrTimeBootstrapValidity},
      {"local inside", At(lo + kHour), lo, hi, lo + kHour, {}},
      {"local 4 s before the end", At(hi - 4000), lo, hi, hi - 4000, {}},
      {"local in the last 4 s", At(hi - 3999), lo, hi, hi - 4000, {}},
      {"local at the end", At(hi), lo, hi, hi - 4000, {}},
      {"local 24 h before lower", At(lo - kDay), lo, hi, lo, {}},
      {"local 24 h and 1 ms before lower", At(lo - kDay - 1), lo, hi, std::nullopt,
       ErrTimeBootstrapClock},
      {"local 24 h after the anchor", At(hi - 4000 + kDay), lo, hi, hi - 4000, {}},
      {"local 24 h and 1 ms after the anchor", At(hi - 4000 + kDay + 1), lo, hi, std::nullopt,
       ErrTimeBootstrapClock},
      {"zero time", base::WallTime(), lo, hi, std::nullopt, ErrTimeBootstrapValidity},
      {"before the epoch", base::WallTime::FromUnixMillis(-1), 0, hi, std::nullopt,
       ErrTimeBootstrapValidity},
      {"upper below lower", At(lo), hi, lo, std::nullopt, ErrTimeBootstrapValidity},
      {"upper past 2^63 - 1", At(lo), lo, std::uint64_t(1) << 63, std::nullopt,
       ErrTimeBootstrapValidity},
  };
  for (const Case& c : cases) {
    auto anchor = registryTimeQueryAnchor(c.local, c.lower, c.upper);
    if (c.anchor) {
      ASSERT_TRUE(anchor) << c.name << ": " << anchor.error();
      EXPECT_EQ(*anchor, *c.anchor) << c.name;
    } else {
      EXPECT_RESULT_ERROR(anchor, c.error) << c.name;
    }
  }
}

class ManufacturerTimeBootstrapTest : public testing::Test {
 protected:
  base::Result<VerifiedRegistryTimeBootstrap> Verify(const testkit::TrustFactory::BootstrapParts& p,
                                                     base::WallTime local) {
    auto s = trust.SignBootstrap(p);
    return VerifyRegistryServiceTimeBootstrapArtifactsAt(s.Profile, s.Manifest, s.Update,
                                                         s.EndpointID, local);
  }
  testkit::TrustFactory trust;
  testkit::TrustFactory::BootstrapParts parts = trust.ManufacturerBootstrap("qs-companion", kT0);
};

TEST_F(ManufacturerTimeBootstrapTest, VerifiesAtTheAnchorWhenTheLocalClockIsOutside) {
  // Ten hours before the manifest and the update begin: the material is not
  // valid at the local clock, but it is at the anchor.
  auto s = trust.SignBootstrap(parts);
  EXPECT_FALSE(VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID,
                                                kT0 - 10 * kHour));
  auto boot = Verify(parts, At(kT0 - 10 * kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0));
  auto authority = boot->TimeQueryAuthority();
  ASSERT_TRUE(authority) << authority.error();
  EXPECT_EQ(authority->Anchor, At(kT0));
  EXPECT_EQ(authority->Authority.ProductRole(), "qs-companion");

  // Late in the window: the anchor stays 4 s before the end.
  boot = Verify(parts, At(kT0 + kDay + kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0 + kDay - 4000));

  // The same through an already verified bootstrap.
  auto trusted =
      VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0 + kHour);
  ASSERT_TRUE(trusted);
  boot = trusted->TimeQueryBootstrapAt(At(kT0 - kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0));
  EXPECT_RESULT_ERROR(VerifiedRegistryBootstrapTrust().TimeQueryBootstrapAt(At(kT0)),
                      ErrTimeBootstrapUnavailable);
}

TEST_F(ManufacturerTimeBootstrapTest, Refusals) {
  EXPECT_RESULT_ERROR(Verify(parts, base::WallTime()), ErrTimeBootstrapMaterial);
  EXPECT_RESULT_ERROR(Verify(parts, At(kT0 - kDay - 1)), ErrTimeBootstrapClock);

  auto seventeen = parts;
  while (seventeen.Profile.Roots.size() < 17) {
    auto root = parts.Profile.Roots[0];
    root.Audience = "extra" + std::to_string(seventeen.Profile.Roots.size()) + ".test";
    seventeen.Profile.Roots.push_back(root);
  }
  EXPECT_RESULT_ERROR(Verify(seventeen, At(kT0)), ErrTimeBootstrapMaterial);

  // A bundle of 4097 bytes cannot come from SignBootstrap; place it by hand.
  auto s = trust.SignBootstrap(parts);
  auto envelope = ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(s.Update));
  auto update = ASSERT_VALUE(DecodeRegistryBundleUpdateBody(envelope.Body));
  update.Bundle = base::NullableBytes(base::Bytes(4097, 0xA0));
  envelope.Body = base::NullableBytes(ASSERT_VALUE(cspwire::Marshal(update)));
  EXPECT_RESULT_ERROR(
      VerifyRegistryServiceTimeBootstrapArtifactsAt(
          s.Profile, s.Manifest, ASSERT_VALUE(cspwire::Marshal(envelope)), s.EndpointID, At(kT0)),
      ErrTimeBootstrapMaterial);

  // No key carries the preferred id: refused before any anchor is computed
  // (the zero-width check would otherwise answer the clock text).
  auto noKey = parts;
  noKey.Bundle.PreferredKeyID.mutable_bytes()[0] ^= 1;
  EXPECT_RESULT_ERROR(Verify(noKey, At(kT0 - 3 * kDay)), ErrTimeBootstrapValidity);

  // A root that has already ended narrows the interval below the manifest's.
  auto ended = parts;
  auto oldRoot = parts.Profile.Roots[0];
  oldRoot.Audience = "old.test";
  oldRoot.NotAfterMS = kT0 - 1;
  ended.Profile.Roots.push_back(oldRoot);
  EXPECT_RESULT_ERROR(Verify(ended, At(kT0)), ErrTimeBootstrapValidity);

  EXPECT_RESULT_ERROR(VerifiedRegistryTimeBootstrap().TimeQueryAuthority(),
                      ErrTimeBootstrapUnavailable);
}

class DelegatedTimeBootstrapTest : public testing::Test {
 protected:
  Delegated Make(
      FixedServiceEndpoint endpoint = testkit::TrustFactory::RegistryEndpoint("registry.example")) {
    return trust.AccountDelegatedBootstrap("qs-companion", kT0, std::move(endpoint));
  }
  base::Result<VerifiedRegistryTimeBootstrap> Verify(const Delegated& d, base::WallTime local,
                                                     std::string compact = {}) {
    auto s = trust.SignBootstrap(d.Parts);
    if (compact.empty()) compact = trust.SignDelegation(d);
    return VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(s.Profile, compact, s.Manifest,
                                                                  s.Update, s.EndpointID, local);
  }
  testkit::TrustFactory trust;
};

TEST_F(DelegatedTimeBootstrapTest, VerifiesAtTheAnchor) {
  Delegated d = Make();
  auto boot = Verify(d, At(kT0 - 10 * kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0));
  auto authority = boot->TimeQueryAuthority();
  ASSERT_TRUE(authority) << authority.error();
  EXPECT_TRUE(authority->Authority.Delegation());

  // Through the verified bootstrap: the same anchor, the same scope.
  auto s = trust.SignBootstrap(d.Parts);
  auto trusted = VerifyAccountDelegatedRegistryBootstrapAt(
      s.Profile, trust.SignDelegation(d), s.Manifest, s.Update, s.EndpointID, kT0 + kHour);
  ASSERT_TRUE(trusted) << trusted.error();
  auto again = trusted->TimeQueryBootstrapAt(At(kT0 - kHour));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->Anchor(), At(kT0));
  EXPECT_TRUE(ASSERT_VALUE(again->TimeQueryAuthority())
                  .Authority.RegistryScope()
                  .Equal(trusted->RegistryScope()));
}

TEST_F(DelegatedTimeBootstrapTest, CACertificateTimesAreFoldedIn) {
  // The registry's CA begins an hour after everything else: at the local
  // clock (kT0) the delegation would be refused, at the anchor it verifies.
  const std::int64_t t0S = std::int64_t(kT0 / 1000);
  auto ca = trust.CACertificate("company-ca", t0S + 3600, t0S + 2 * 86400);
  Delegated d =
      Make(testkit::TrustFactory::CompanyRegistryEndpoint("registry.company.example", {ca}));
  auto s = trust.SignBootstrap(d.Parts);
  EXPECT_FALSE(VerifyAccountDelegatedRegistryBootstrapAt(s.Profile, trust.SignDelegation(d),
                                                         s.Manifest, s.Update, s.EndpointID, kT0));
  auto boot = Verify(d, At(kT0));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0 + kHour));

  // The same fold through a verified bootstrap, and a CA from before 1970
  // that does not move the lower end.
  auto trusted = VerifyAccountDelegatedRegistryBootstrapAt(
      s.Profile, trust.SignDelegation(d), s.Manifest, s.Update, s.EndpointID, kT0 + 2 * kHour);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(ASSERT_VALUE(trusted->TimeQueryBootstrapAt(At(kT0))).Anchor(), At(kT0 + kHour));
  auto old = trust.CACertificate("old-ca", -86400, t0S + 2 * 86400);
  Delegated d2 =
      Make(testkit::TrustFactory::CompanyRegistryEndpoint("registry.company.example", {old}));
  auto s2 = trust.SignBootstrap(d2.Parts);
  auto trusted2 = VerifyAccountDelegatedRegistryBootstrapAt(
      s2.Profile, trust.SignDelegation(d2), s2.Manifest, s2.Update, s2.EndpointID, kT0 + kHour);
  ASSERT_TRUE(trusted2) << trusted2.error();
  EXPECT_EQ(ASSERT_VALUE(trusted2->TimeQueryBootstrapAt(At(kT0 - kHour))).Anchor(), At(kT0));
}

TEST_F(DelegatedTimeBootstrapTest, EveryRefusalIsTheOneText) {
  Delegated d = Make();
  const std::string honest = trust.SignDelegation(d);

  // A forged signature over convenient times: material issued a day earlier,
  // whose nbf/exp place the window just before the local clock. Signed, it
  // verifies (so nothing but the signature stands in the way); with another
  // document's signature the window still moves, but the verification at the
  // anchor reads the signature and refuses.
  Delegated convenient = trust.AccountDelegatedBootstrap(
      "qs-companion", kT0 - kDay, testkit::TrustFactory::RegistryEndpoint("registry.example"));
  const std::string resigned = trust.SignDelegation(convenient);
  auto signedBoot = Verify(convenient, At(kT0), resigned);
  ASSERT_TRUE(signedBoot) << signedBoot.error();
  EXPECT_EQ(signedBoot->Anchor(), At(kT0 - 4000));
  const std::string forged =
      resigned.substr(0, resigned.rfind('.')) + honest.substr(honest.rfind('.'));
  ASSERT_NE(forged, resigned);
  EXPECT_RESULT_ERROR(Verify(convenient, At(kT0), forged), ErrTimeBootstrapAccountAuthority);

  auto s = trust.SignBootstrap(d.Parts);
  std::string badAlgorithm = honest;
  badAlgorithm[0] = badAlgorithm[0] == 'e' ? 'f' : 'e';
  base::Bytes otherEndpoint = s.EndpointID;
  otherEndpoint[0] ^= 1;
  const struct {
    const char* name;
    std::string compact;
    base::WallTime local;
    base::ByteView endpoint;
  } cases[] = {
      {"local clock far outside", honest, At(kT0 + 100 * kDay), s.EndpointID},
      {"zero time", honest, base::WallTime(), s.EndpointID},
      {"not a compact document", "a.b", At(kT0), s.EndpointID},
      {"header bent", badAlgorithm, At(kT0), s.EndpointID},
      {"no endpoint with that id", honest, At(kT0), otherEndpoint},
      {"empty delegation", "", At(kT0), s.EndpointID},
  };
  for (const auto& c : cases)
    EXPECT_RESULT_ERROR(VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
                            s.Profile, c.compact, s.Manifest, s.Update, c.endpoint, c.local),
                        ErrTimeBootstrapAccountAuthority)
        << c.name;

  // A CA certificate that does not parse.
  const std::int64_t t0S = std::int64_t(kT0 / 1000);
  Delegated broken = Make(testkit::TrustFactory::CompanyRegistryEndpoint(
      "registry.company.example", {trust.CACertificate("company-ca", t0S, t0S + 2 * 86400)}));
  (*broken.Parts.Manifest.RegistryEndpoints[0].TLS->CACertificatesDER)[0].mutable_bytes().resize(
      20);
  EXPECT_RESULT_ERROR(Verify(broken, At(kT0)), ErrTimeBootstrapAccountAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
