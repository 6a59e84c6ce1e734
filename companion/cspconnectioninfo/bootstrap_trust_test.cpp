#include "companion/cspconnectioninfo/bootstrap_trust.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/hash.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::uint64_t kTolerance = 120000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

// Nothing that holds verified trust has a CBOR form.
static_assert(!cspwire::IsRecord<VerifiedRegistryBootstrapTrust>::value);
static_assert(!cspwire::IsRecord<producerAuthorityObjects>::value);

class BootstrapTrustTest : public testing::Test {
 protected:
  base::Result<VerifiedRegistryBootstrapTrust> Verify(
      const testkit::TrustFactory::BootstrapParts& p, std::uint64_t nowMS = kT0) {
    auto s = trust.SignBootstrap(p);
    return VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, nowMS);
  }
  testkit::TrustFactory trust;
  testkit::TrustFactory::BootstrapParts parts = trust.ManufacturerBootstrap("qs-companion", kT0);
};

TEST_F(BootstrapTrustTest, ManufacturerBootstrapVerifiesToASealedRecord) {
  auto s = trust.SignBootstrap(parts);
  auto t = VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->Sealed());
  EXPECT_FALSE(t->RequireCurrentAt(At(kT0)));
  EXPECT_EQ(t->ProductRole(), "qs-companion");
  EXPECT_EQ(t->Channel(), "production");
  EXPECT_EQ(t->Realm().text(), "test.realm");
  EXPECT_TRUE(t->Root() == parts.Profile.Roots[0]);
  EXPECT_TRUE(t->Manifest() == parts.Manifest);
  EXPECT_TRUE(t->RegistryBundle() == parts.Bundle);
  EXPECT_TRUE(t->RegistryEndpoint() == parts.Manifest.RegistryEndpoints[0]);
  EXPECT_TRUE(t->RegistryScope().Equal(manufacturerRegistryScope("registry.test")));
  EXPECT_EQ(t->MaximumStatementExpiryMS(), kT0 + kDay);  // manifest and update end first
  const auto update = ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(s.Update));
  EXPECT_EQ(t->ArtifactUpdateSHA256(), ASSERT_VALUE(ArtifactUpdateSHA256(update)));
  EXPECT_EQ(
      t->ManifestSHA256(),
      base::crypto::Sha256(ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(s.Manifest)).Body));
  EXPECT_TRUE(t->RegistryBundleEnvelope() == update);
  EXPECT_FALSE(t->DelegationContext());
  EXPECT_EQ(t->Delegation(), nullptr);
  EXPECT_EQ(t->PublicRegistryDelegation(), "");
  EXPECT_TRUE(t->MatchesArtifactProfile(ASSERT_VALUE(ParseArtifactTrustProfile(s.Profile))));
  auto otherProfile = parts.Profile;
  otherProfile.ArtifactBuildID = base::NullableBytes(base::Bytes(32, 0xB2));
  EXPECT_FALSE(t->MatchesArtifactProfile(
      ASSERT_VALUE(ParseArtifactTrustProfile(ASSERT_VALUE(cspwire::Marshal(otherProfile))))));
  EXPECT_FALSE(t->MatchesArtifactProfile(VerifiedArtifactProfile()));
  // No account authorities in this profile: its refusal passes through.
  EXPECT_FALSE(t->AccountPolicy());
  EXPECT_TRUE(t->CustomerRuntimeScopeDigest());
  EXPECT_EQ(t->String(), "verified Registry bootstrap trust [redacted]");
  EXPECT_EQ(testing::PrintToString(*t), "verified Registry bootstrap trust [redacted]");
}

TEST_F(BootstrapTrustTest, AccessorsHandOutIndependentCopies) {
  auto t = ASSERT_VALUE(Verify(parts));
  const VerifiedRegistryBootstrapTrust copy = t;

  auto manifest = t.Manifest();
  manifest.RegistryEndpoints[0].Host = "changed.example";
  manifest.RootKeyID.mutable_bytes()[0] ^= 1;
  auto bundle = t.RegistryBundle();
  bundle.Keys[0].PublicKey.mutable_bytes()[0] ^= 1;
  bundle.PreferredKeyID.mutable_bytes()[0] ^= 1;
  auto endpoint = t.RegistryEndpoint();
  endpoint.EndpointID.mutable_bytes()[0] ^= 1;
  endpoint.TLS->ServerName = "changed.example";
  auto root = t.Root();
  root.PublicKey.mutable_bytes()[0] ^= 1;
  auto envelope = t.ManifestEnvelope();
  envelope.Signature.mutable_bytes()[0] ^= 1;
  auto material = t.Material();
  material.manifest.RegistryEndpoints[0].Port = 1;
  material.bundle.Keys.clear();

  EXPECT_TRUE(t.Manifest() == parts.Manifest);
  EXPECT_TRUE(t.RegistryBundle() == parts.Bundle);
  EXPECT_TRUE(t.RegistryEndpoint() == parts.Manifest.RegistryEndpoints[0]);
  EXPECT_TRUE(t.Root() == parts.Profile.Roots[0]);
  EXPECT_TRUE(t.ManifestEnvelope() == copy.ManifestEnvelope());
  EXPECT_TRUE(t.Material().bundle == parts.Bundle);
  EXPECT_FALSE(t.RequireCurrentAt(At(kT0)));
}

TEST_F(BootstrapTrustTest, DefaultRecordAnswersEmptyValues) {
  const VerifiedRegistryBootstrapTrust t;
  EXPECT_FALSE(t.Sealed());
  EXPECT_ERROR(t.RequireCurrentAt(At(kT0)), ErrBootstrapAuthorityUnavailable);
  EXPECT_EQ(t.ProductRole(), "");
  EXPECT_EQ(t.Channel(), "");
  EXPECT_EQ(t.Realm().text(), "");
  EXPECT_TRUE(t.Root() == ArtifactRootEntry());
  EXPECT_TRUE(t.Manifest() == ServiceRoutingManifestBody());
  EXPECT_TRUE(t.RegistryBundle() == cspidentity::RegistryTrustBundle());
  EXPECT_TRUE(t.RegistryEndpoint() == FixedServiceEndpoint());
  EXPECT_FALSE(t.RegistryScope().ID().second);
  EXPECT_EQ(t.MaximumStatementExpiryMS(), 0u);
  EXPECT_EQ(t.ArtifactUpdateSHA256(), (std::array<std::uint8_t, 32>{}));
  EXPECT_RESULT_ERROR(t.AccountPolicy(), cspidentity::ErrAccountAuthority);
  EXPECT_RESULT_ERROR(t.CustomerRuntimeScopeDigest(), cspidentity::ErrAccountAuthority);
  EXPECT_FALSE(t.DelegationContext());
  EXPECT_EQ(t.PublicRegistryDelegation(), "");
  EXPECT_FALSE(t.MatchesArtifactProfile(VerifiedArtifactProfile()));
  EXPECT_FALSE(t.MatchesRegistryCandidate(base::Bytes{0xA0}));
  EXPECT_TRUE(t.ManifestEnvelope() == ServiceRoutingManifestEnvelope());
}

TEST_F(BootstrapTrustTest, RoleGate) {
  struct Case {
    const char* role;
    bool discovery;
    bool admitted;
  };
  const Case cases[] = {
      {"qs-companion", false, true}, {"qs-relay", false, true},     {"qs-link", false, false},
      {"qs-mobile", false, false},   {"qs-link", true, true},       {"qs-desktop", true, true},
      {"qs-mobile", true, true},     {"qs-companion", true, false}, {"qs-relay", true, false},
  };
  for (const Case& c : cases) {
    auto s = trust.SignBootstrap(trust.ManufacturerBootstrap(c.role, kT0));
    auto t = verifyRegistryBootstrapArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0,
                                                c.discovery);
    if (c.admitted) {
      EXPECT_TRUE(t) << c.role << " " << c.discovery << ": " << t.error();
      if (t) {
        EXPECT_EQ(t->ProductRole(), c.role);
      }
    } else {
      EXPECT_RESULT_ERROR(t, ErrBootstrapArtifact) << c.role << " " << c.discovery;
    }
  }
  // The public entry point never uses the discovery root.
  auto link = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-link", kT0));
  EXPECT_RESULT_ERROR(VerifyRegistryServiceArtifactsAt(link.Profile, link.Manifest, link.Update,
                                                       link.EndpointID, kT0),
                      ErrBootstrapArtifact);
}

TEST_F(BootstrapTrustTest, InputGate) {
  auto s = trust.SignBootstrap(parts);
  auto verify = [&](base::ByteView manifest, base::ByteView update, base::ByteView id,
                    std::uint64_t now = kT0) {
    return VerifyRegistryServiceArtifactsAt(s.Profile, manifest, update, id, now);
  };
  // 6272 bytes pass the size gate and reach the decoder; 6273 and 0 do not.
  const base::Bytes limit(6272, 0xA2), over(6273, 0xA2);
  EXPECT_RESULT_ERROR(verify(limit, s.Update, s.EndpointID), ErrBootstrapSignedMaterial);
  EXPECT_RESULT_ERROR(verify(over, s.Update, s.EndpointID), ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(verify({}, s.Update, s.EndpointID), ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(verify(s.Manifest, limit, s.EndpointID), ErrBootstrapSignedMaterial);
  EXPECT_RESULT_ERROR(verify(s.Manifest, over, s.EndpointID), ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(verify(s.Manifest, {}, s.EndpointID), ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(verify(s.Manifest, s.Update, base::Bytes(31, 1)), ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(verify(s.Manifest, s.Update, base::Bytes(33, 1)), ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(verify(s.Manifest, s.Update, s.EndpointID, std::uint64_t(1) << 63),
                      ErrBootstrapArtifact);
  EXPECT_RESULT_ERROR(VerifyRegistryServiceArtifactsAt({}, s.Manifest, s.Update, s.EndpointID, kT0),
                      ErrBootstrapArtifact);

  // Valid CBOR with one map key more than an envelope has.
  auto envelope = ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(s.Manifest));
  std::map<std::uint64_t, base::NullableBytes> extra{
      {1, envelope.Body}, {2, envelope.Signature}, {3, base::NullableBytes(base::Bytes{1})}};
  EXPECT_RESULT_ERROR(verify(ASSERT_VALUE(cspwire::Marshal(extra)), s.Update, s.EndpointID),
                      ErrBootstrapSignedMaterial);
  // The chain's own texts pass unchanged: an id that names no endpoint.
  EXPECT_RESULT_ERROR(verify(s.Manifest, s.Update, base::Bytes(32, 7)), ErrRegistryEndpoint);
}

TEST_F(BootstrapTrustTest, RequireCurrentAtUpdateWindow) {
  parts.Update.NotBeforeMS = kT0 + 1000;
  parts.Update.IssuedAtMS = kT0 + 1000;
  parts.Update.ExpiresAtMS = kT0 + kDay - 1000;
  auto t = ASSERT_VALUE(Verify(parts, kT0 + 1000));
  const std::uint64_t nb = parts.Update.NotBeforeMS, exp = parts.Update.ExpiresAtMS;
  EXPECT_FALSE(t.RequireCurrentAt(At(nb - kTolerance)));
  EXPECT_ERROR(t.RequireCurrentAt(At(nb - kTolerance - 1)), ErrBootstrapUpdateWindow);
  EXPECT_FALSE(t.RequireCurrentAt(At(exp)));
  // Inside the window's tolerance, but the maximum statement expiry (never
  // later than the update's expiry) has passed.
  EXPECT_ERROR(t.RequireCurrentAt(At(exp + 1)), ErrBootstrapAuthorityExpired);
  EXPECT_ERROR(t.RequireCurrentAt(At(exp + kTolerance)), ErrBootstrapAuthorityExpired);
  EXPECT_ERROR(t.RequireCurrentAt(At(exp + kTolerance + 1)), ErrBootstrapUpdateWindow);
  EXPECT_ERROR(t.RequireCurrentAt(base::WallTime()), ErrBootstrapAuthorityUnavailable);
  EXPECT_ERROR(t.RequireCurrentAt(At(0) /* the epoch is a time, but before any window */),
               ErrBootstrapUpdateWindow);
  EXPECT_ERROR(t.RequireCurrentAt(base::WallTime::FromUnixMillis(-1)),
               ErrBootstrapAuthorityUnavailable);
}

// The check at each use reads only the windows of what was sealed: at every
// edge of every window and tolerance (and one millisecond either side) it
// answers as the whole validation of the same material does.
TEST_F(BootstrapTrustTest, RequireCurrentAtAnswersAsTheFullValidationAtEveryEdge) {
  auto lateUpdate = parts;
  lateUpdate.Update.NotBeforeMS = lateUpdate.Update.IssuedAtMS = kT0 + 1000;
  lateUpdate.Update.ExpiresAtMS = kT0 + kDay - 1000;
  auto earlyKey = parts;
  earlyKey.Bundle.Keys[0].NotAfterMS = kT0 + kDay / 2;
  auto earlyManifest = parts;
  earlyManifest.Manifest.ExpiresAtMS = kT0 + kDay / 3;
  const struct {
    const char* name;
    testkit::TrustFactory::BootstrapParts parts;
    std::uint64_t verifiedAtMS;
  } cases[] = {
      {"as made", parts, kT0},
      {"late update", lateUpdate, kT0 + 1000},
      {"preferred key ends early", earlyKey, kT0},
      {"manifest ends early", earlyManifest, kT0},
  };
  for (const auto& c : cases) {
    const VerifiedRegistryBootstrapTrust t = ASSERT_VALUE(Verify(c.parts, c.verifiedAtMS));
    const std::string channel = t.Channel();
    const ArtifactRootEntry root = t.Root();
    const ServiceRoutingManifestBody manifest = t.Manifest();
    const cspidentity::RegistryTrustBundle bundle = t.RegistryBundle();
    RegistryBundleUpdateBody update;
    ASSERT_FALSE(cspwire::UnmarshalExact(t.RegistryBundleEnvelope().Body, update)) << c.name;
    const std::uint64_t maxExpiry = t.MaximumStatementExpiryMS();
    // The whole validation, from the material the record hands out.
    auto full = [&](std::uint64_t ms) -> base::Error {
      if (!trustDocumentWindowHolds(update.IssuedAtMS, update.NotBeforeMS, update.ExpiresAtMS, ms,
                                    channel))
        return ErrBootstrapUpdateWindow;
      if (maxExpiry < ms || root.validateAt(ms) || manifest.validate(channel, ms) ||
          bundle.ValidateAt(At(ms), bundle.Revision))
        return ErrBootstrapAuthorityExpired;
      return {};
    };
    std::vector<std::uint64_t> edges = {root.NotBeforeMS, root.NotAfterMS, maxExpiry, kT0};
    for (std::uint64_t w :
         {manifest.NotBeforeMS, manifest.ExpiresAtMS, update.NotBeforeMS, update.ExpiresAtMS}) {
      edges.push_back(w - kTolerance);
      edges.push_back(w);
      edges.push_back(w + kTolerance);
    }
    for (const auto& key : bundle.Keys) {
      edges.push_back(key.NotBeforeMS);
      edges.push_back(key.NotAfterMS);
    }
    const VerifiedRegistryBootstrapTrust copy = t;
    for (std::uint64_t edge : edges) {
      for (std::uint64_t ms : {edge - 1, edge, edge + 1}) {
        const base::Error want = full(ms);
        for (const VerifiedRegistryBootstrapTrust* each : {&t, &copy}) {
          if (want)
            EXPECT_ERROR(each->RequireCurrentAt(At(ms)), want) << c.name << " at " << ms;
          else
            EXPECT_FALSE(each->RequireCurrentAt(At(ms))) << c.name << " at " << ms;
        }
      }
    }
  }
}

// What sealing judged goes with the fields it was judged from: a record
// moved from answers as the full check of what it then holds.
TEST_F(BootstrapTrustTest, MovedFromAnswersForWhatItHolds) {
  VerifiedRegistryBootstrapTrust t = ASSERT_VALUE(Verify(parts));
  const VerifiedRegistryBootstrapTrust taken = std::move(t);
  EXPECT_FALSE(taken.RequireCurrentAt(At(kT0)));
  const cspidentity::RegistryTrustBundle left = t.RegistryBundle();
  EXPECT_EQ(!t.RequireCurrentAt(At(kT0)), t.Sealed() && !left.ValidateAt(At(kT0), left.Revision) &&
                                              !t.Root().validateAt(kT0) &&
                                              !t.Manifest().validate(t.Channel(), kT0));
}

TEST_F(BootstrapTrustTest, UpdateLifetimeCapPerChannel) {
  // The manifest and the keys outlast the update, so the update decides.
  auto lived = [&](std::string channel, std::uint64_t lifetime) {
    auto p = trust.ManufacturerBootstrap("qs-companion", kT0);
    p.Profile.Channel = channel;
    p.Profile.Roots[0].NotAfterMS = kT0 + 5000 * kDay;
    p.Manifest = trust.RoutingManifest(p.Profile.Roots[0], "test.realm", 3, kT0, {},
                                       channel == "test" ? 4026 * kDay : 31 * kDay);
    p.Bundle.Keys[0].NotAfterMS = kT0 + 5000 * kDay;
    p.Update = trust.BundleUpdate(p.Profile.Roots[0], p.Bundle, kT0, lifetime);
    return Verify(p);
  };
  auto month = lived("production", kTrustDocumentLifetimeMS);
  ASSERT_TRUE(month) << month.error();
  EXPECT_FALSE(month->RequireCurrentAt(At(kT0 + kTrustDocumentLifetimeMS)));
  EXPECT_RESULT_ERROR(lived("production", kTrustDocumentLifetimeMS + 1), ErrRegistryUpdate);
  auto test = lived("test", kTestTrustDocumentLifetimeMS);
  ASSERT_TRUE(test) << test.error();
  EXPECT_FALSE(test->RequireCurrentAt(At(kT0 + kTestTrustDocumentLifetimeMS)));
  EXPECT_RESULT_ERROR(lived("test", kTestTrustDocumentLifetimeMS + 1), ErrRegistryUpdate);
}

TEST_F(BootstrapTrustTest, RequireCurrentAtMaximumStatementExpiry) {
  // The update ends first and bounds the statement expiry. One millisecond
  // later the update's window (with its tolerance), the root, the manifest and
  // the bundle all still hold: only the maximum statement expiry refuses. (An
  // early preferred key would not show this: the bundle's own check refuses
  // it too.)
  parts.Update.ExpiresAtMS = kT0 + 5000;
  auto t = ASSERT_VALUE(Verify(parts));
  EXPECT_EQ(t.MaximumStatementExpiryMS(), kT0 + 5000);
  EXPECT_FALSE(t.RequireCurrentAt(At(kT0 + 5000)));
  EXPECT_ERROR(t.RequireCurrentAt(At(kT0 + 5001)), ErrBootstrapAuthorityExpired);
}

TEST_F(BootstrapTrustTest, CustomerRuntimeScopeDigestPreconditions) {
  auto t = ASSERT_VALUE(Verify(parts));
  auto digest = t.CustomerRuntimeScopeDigest();
  ASSERT_TRUE(digest) << digest.error();
  CustomerRuntimeScopeRecord record;
  record.Mode = "manufacturer";
  record.ScopeID = manufacturerRegistryScope("registry.test").ID().first;
  record.RegistryRealm = "test.realm";
  std::copy(parts.Bundle.PreferredKeyID.begin(), parts.Bundle.PreferredKeyID.end(),
            record.PreferredKeyID.begin());
  EXPECT_EQ(*digest, base::crypto::Sha256(ASSERT_VALUE(record.Encode())));
}

}  // namespace
}  // namespace cspconnectioninfo
