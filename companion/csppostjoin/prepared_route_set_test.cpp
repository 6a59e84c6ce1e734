#include <gtest/gtest.h>

#include <type_traits>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/csppostjoin_testing.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "testkit/error_assert.h"

namespace csppostjoin {
namespace {

using fixture::Fill;

class PreparedRouteSetTest : public testing::Test {
 protected:
  PreparedRouteSetTest() {
    set = fixture::RouteSet(key);
    enrollment = ASSERT_VALUE(EncodeEnrollmentContext(fixture::Enrollment()));
    binding = ASSERT_VALUE(EncodePreparedBindingContext(fixture::Binding()));
    authority = ASSERT_VALUE(EncodeArtifactServiceAuthority(fixture::Authority()));
    routes = ASSERT_VALUE(
        RestorePreparedRouteSet(set.encoded(), enrollment, binding, authority, key.publicKey));
    primary = ASSERT_VALUE(routes.routeSet().primary().body());
    retry = ASSERT_VALUE(routes.routeSet().retry().body());
  }

  base::Bytes Observation(const RouteCapabilityBody& body, const verifiedCapability& capability,
                          const std::function<void(WaitingObservation&)>& edit = {}) {
    WaitingObservation o{std::string(kWaitingObservationDomain),
                         1,
                         body.RouteAuthorityID,
                         body.RouteHandle,
                         body.Role,
                         base::NullableBytes(capability.digest()),
                         body.CompanionBindingSHA256,
                         1,
                         body.IssuedAtMS + 10,
                         body.ExpiresAtMS};
    if (edit) edit(o);
    return EncodeWaitingObservation(o).value_or(base::Bytes{});
  }

  // A release over `body` signed by `signer`, assembled without the binding
  // checks of release preparation.
  base::Bytes SignRelease(const Status2RouteReleaseBody& body,
                          const base::crypto::Ed25519KeyPair& signer) {
    auto encoded = ASSERT_VALUE(encodeStatus2RouteReleaseBody(body));
    auto signature = ASSERT_VALUE(base::crypto::Ed25519Sign(
        signer.privateKey.view(), signingInput(kStatus2ReleaseDomain, encoded)));
    return ASSERT_VALUE(
        encodeSignedEnvelope(encoded, signature, kMaxStatus2Release, ErrStatus2Release));
  }
  Status2RouteReleaseBody ReleaseBody() {
    const parentBoundRouteSet bound = routes.routeSet();
    core = ASSERT_VALUE(EncodeStatus2ReconciliationCore(fixture::Core()));
    observation = ASSERT_VALUE(EncodeWaitingObservation(fixture::Observation(bound)));
    return fixture::ReleaseBody(bound, core, observation, retry.IssuedAtMS + 1000);
  }

  base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
  base::crypto::Ed25519KeyPair other = fixture::SigningKey(0xA2);
  verifiedRouteSet set;
  base::Bytes enrollment, binding, authority, core, observation;
  PreparedRouteSet routes;
  RouteCapabilityBody primary, retry;
};

TEST_F(PreparedRouteSetTest, AMissingSetIsEmptyAndUnavailable) {
  const PreparedRouteSet missing;
  EXPECT_EQ(missing.Digest(), (std::array<std::uint8_t, 32>{}));
  EXPECT_TRUE(missing.Bytes().empty());
  EXPECT_TRUE(missing.EnrollmentContextBytes().empty());
  EXPECT_ERROR(
      missing.WithPrimaryRegistryCapability([](auto, const auto&) { return base::Error(); }),
      ErrPrimaryRegistryCapabilityUnavailable);
  EXPECT_ERROR(missing.ValidatePrimaryRelayTicketBinding({}, {}, {}, {}, {}, 1),
               ErrPrimaryTicketBindingUnavailable);
  EXPECT_RESULT_ERROR(missing.RegistrationTimeout(base::WallTime::FromUnixMillis(1)),
                      ErrRegistrationDeadlineUnavailable);
  EXPECT_ERROR(missing.ValidateRetryWaitingObservation({}), ErrRetryObservationUnavailable);
  EXPECT_EQ(testing::PrintToString(routes), "post-Join prepared route set [redacted]");
}

TEST_F(PreparedRouteSetTest, LendsOnlyTheCapabilityOfItsRole) {
  const base::Error own = base::Error::Fixed("ticket request failed");
  EXPECT_ERROR(routes.WithPrimaryRegistryCapability([&](base::ByteView envelope,
                                                        const RegistryCapabilityProjection& p) {
    EXPECT_EQ(base::ToBytes(envelope), base::ToBytes(routes.routeSet().primary().encoded()));
    EXPECT_EQ(p.Body, primary);
    EXPECT_EQ(p.Authority, fixture::Authority());
    return own;
  }),
               own);
  EXPECT_FALSE(routes.WithRetryRegistryCapability(
      [&](base::ByteView, const RegistryCapabilityProjection& p) {
        EXPECT_EQ(p.Body.Role, kRoleStatus2NormalRetry);
        EXPECT_EQ(base::ByteView(p.Digest).size(), 32u);
        return base::Error();
      }));
  EXPECT_ERROR(routes.WithRetryRegistryCapability(nullptr), ErrRetryRegistryCapabilityUnavailable);
}

TEST_F(PreparedRouteSetTest, TicketGenerations) {
  const base::ByteView digest = routes.routeSet().primary().digest();
  for (auto [generation, ok] :
       {std::pair<std::uint64_t, bool>{0, false}, {1, true}, {4, true}, {5, false}}) {
    base::Error err = routes.ValidatePrimaryRelayTicketBinding(
        primary.RouteAuthorityID, primary.RouteHandle, digest, primary.AgentBindingSHA256,
        primary.CompanionBindingSHA256, generation);
    if (ok)
      EXPECT_FALSE(err) << generation;
    else
      EXPECT_ERROR(err, ErrPrimaryTicketBinding) << generation;
  }
  // The retry route's identifiers do not serve the primary check.
  EXPECT_ERROR(routes.ValidatePrimaryRelayTicketBinding(retry.RouteAuthorityID, retry.RouteHandle,
                                                        digest, primary.AgentBindingSHA256,
                                                        primary.CompanionBindingSHA256, 1),
               ErrPrimaryTicketBinding);
}

TEST_F(PreparedRouteSetTest, RetryTicketReleaseRule) {
  const base::ByteView digest = routes.routeSet().retry().digest();
  const base::Bytes none(32, 0), expected(32, 0x5E);
  base::Bytes oneOff = expected;
  oneOff[31] ^= 1;
  auto check = [&](base::ByteView release, base::ByteView want) {
    return routes.ValidateRetryRelayTicketBinding(retry.RouteAuthorityID, retry.RouteHandle, digest,
                                                  retry.AgentBindingSHA256,
                                                  retry.CompanionBindingSHA256, release, 1, want);
  };
  EXPECT_FALSE(check({}, none));
  EXPECT_ERROR(check(expected, none), ErrRetryTicketBinding);  // present while none expected
  EXPECT_FALSE(check(expected, expected));
  EXPECT_ERROR(check(oneOff, expected), ErrRetryTicketBinding);
  EXPECT_ERROR(check({}, expected), ErrRetryTicketBinding);
}

TEST_F(PreparedRouteSetTest, RegistrationTimeout) {
  auto at = [](std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); };
  EXPECT_RESULT_ERROR(routes.RegistrationTimeout(at(primary.ExpiresAtMS)),
                      ErrRegistrationDeadlineExpired);
  auto last = routes.RegistrationTimeout(at(primary.ExpiresAtMS - 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::chrono::milliseconds(1));
  EXPECT_EQ(ASSERT_VALUE(routes.RegistrationTimeout(at(primary.IssuedAtMS))),
            std::chrono::milliseconds(120000));
  EXPECT_RESULT_ERROR(routes.RegistrationTimeout(at(primary.IssuedAtMS - 1)),
                      ErrRegistrationDeadline);
  EXPECT_RESULT_ERROR(routes.RegistrationTimeout(base::WallTime()),
                      ErrRegistrationDeadlineUnavailable);
}

TEST_F(PreparedRouteSetTest, WaitingObservations) {
  const verifiedCapability p = routes.routeSet().primary(), r = routes.routeSet().retry();
  EXPECT_FALSE(routes.ValidatePrimaryWaitingObservation(Observation(primary, p)));
  EXPECT_FALSE(routes.ValidateRetryWaitingObservation(Observation(retry, r)));
  struct Case {
    const char* name;
    std::function<void(WaitingObservation&)> edit;
  };
  const Case cases[] = {
      {"waiting before the issue", [&](auto& o) { o.WaitingAtMS = primary.IssuedAtMS - 1; }},
      {"another route expiry", [&](auto& o) { o.RouteExpiresAtMS = primary.ExpiresAtMS - 1; }},
      {"generation 5", [](auto& o) { o.EffectGeneration = 5; }},
      {"another capability digest", [](auto& o) { o.CapabilitySHA256.mutable_bytes()[0] ^= 1; }},
  };
  for (const Case& c : cases)
    EXPECT_ERROR(routes.ValidatePrimaryWaitingObservation(Observation(primary, p, c.edit)),
                 ErrPrimaryObservation)
        << c.name;
  EXPECT_ERROR(routes.ValidatePrimaryWaitingObservation(Observation(retry, r)),
               ErrPrimaryObservation);
  EXPECT_ERROR(routes.ValidateRetryWaitingObservation(Observation(primary, p)),
               ErrRetryObservation);
}

// A route set verified under some key becomes a prepared one only through
// production or through the restore below, which check it against the
// companion's key and the contexts: neither handle can be made from a state.
static_assert(
    !std::is_constructible_v<PreparedRouteSet, std::shared_ptr<const preparedRouteSetState>>);
static_assert(
    !std::is_constructible_v<parentBoundRouteSet, std::shared_ptr<const parentBoundRouteSetState>>);

TEST_F(PreparedRouteSetTest, RestoreRules) {
  PreparedBindingContext otherEnrollment = fixture::Binding();
  otherEnrollment.EnrollmentID = Fill(0x77);
  EXPECT_RESULT_ERROR(
      RestorePreparedRouteSet(set.encoded(), enrollment,
                              ASSERT_VALUE(EncodePreparedBindingContext(otherEnrollment)),
                              authority, key.publicKey),
      ErrPersistedRouteSet);
  ArtifactServiceAuthority otherAuthority = fixture::Authority();
  otherAuthority.ServiceManifestRevision += 1;
  EXPECT_RESULT_ERROR(
      RestorePreparedRouteSet(set.encoded(), enrollment, binding,
                              ASSERT_VALUE(EncodeArtifactServiceAuthority(otherAuthority)),
                              key.publicKey),
      ErrPersistedRouteSetContext);
  EXPECT_RESULT_ERROR(
      RestorePreparedRouteSet(set.encoded(), enrollment, binding, authority, other.publicKey),
      ErrPersistedRouteSet);
  EXPECT_EQ(routes.Bytes(), base::ToBytes(set.encoded()));
  EXPECT_EQ(routes.PreparedBindingBytes(), binding);
}

// ---- registry-side verification ---------------------------------------------

TEST_F(PreparedRouteSetTest, RegistryCapabilityVerification) {
  const base::ByteView envelope = routes.routeSet().primary().encoded();
  auto verified = VerifyRegistryCapability(envelope, key.publicKey);
  ASSERT_TRUE(verified);
  auto projection = verified->Projection();
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->Authority, fixture::Authority());
  EXPECT_EQ(projection->Digest, base::crypto::Sha256(envelope));

  EXPECT_RESULT_ERROR(VerifyRegistryCapability(envelope, other.publicKey),
                      ErrRegistryCapabilityVerification);
  EXPECT_RESULT_ERROR(VerifyRegistryCapability(base::Bytes(4353, 0xA0), key.publicKey),
                      ErrRegistryCapabilityVerification);
  EXPECT_RESULT_ERROR(RegistryVerifiedCapability().Projection(),
                      ErrRegistryCapabilityAuthorityUnavailable);
}

TEST_F(PreparedRouteSetTest, RegistryRetryRelease) {
  const Status2RouteReleaseBody body = ReleaseBody();
  const base::Bytes release = SignRelease(body, key);
  auto retryCapability =
      ASSERT_VALUE(VerifyRegistryCapability(routes.routeSet().retry().encoded(), key.publicKey));
  auto primaryCapability =
      ASSERT_VALUE(VerifyRegistryCapability(routes.routeSet().primary().encoded(), key.publicKey));

  auto digest =
      VerifyRegistryRetryRelease(release, retryCapability, key.publicKey, body.IssuedAtMS);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, base::crypto::Sha256(release));
  EXPECT_TRUE(
      VerifyRegistryRetryRelease(release, retryCapability, key.publicKey, body.ExpiresAtMS));
  EXPECT_RESULT_ERROR(
      VerifyRegistryRetryRelease(release, retryCapability, key.publicKey, body.IssuedAtMS - 1),
      ErrRegistryRetryReleaseBinding);
  EXPECT_RESULT_ERROR(
      VerifyRegistryRetryRelease(release, retryCapability, key.publicKey, body.ExpiresAtMS + 1),
      ErrRegistryRetryReleaseBinding);

  base::Bytes nearKey = base::ToBytes(key.publicKey);
  nearKey[0] ^= 1;
  // Refused on the key alone, before the release is read: a well-formed
  // release would otherwise only fail its signature.
  EXPECT_RESULT_ERROR(
      VerifyRegistryRetryRelease(release, retryCapability, nearKey, body.IssuedAtMS),
      ErrRegistryRetryRelease);
  EXPECT_RESULT_ERROR(
      VerifyRegistryRetryRelease(base::Bytes{0xFF}, retryCapability, nearKey, body.IssuedAtMS),
      ErrRegistryRetryRelease);
  EXPECT_RESULT_ERROR(
      VerifyRegistryRetryRelease(release, primaryCapability, key.publicKey, body.IssuedAtMS),
      ErrRegistryRetryReleaseCapability);

  Status2RouteReleaseBody late = body;
  late.ExpiresAtMS = retry.ExpiresAtMS + 1;
  EXPECT_RESULT_ERROR(VerifyRegistryRetryRelease(SignRelease(late, key), retryCapability,
                                                 key.publicKey, body.IssuedAtMS),
                      ErrRegistryRetryReleaseBinding);
  EXPECT_RESULT_ERROR(VerifyRegistryRetryRelease(SignRelease(body, other), retryCapability,
                                                 key.publicKey, body.IssuedAtMS),
                      ErrRegistryRetryReleaseSignature);
}

}  // namespace
}  // namespace csppostjoin
