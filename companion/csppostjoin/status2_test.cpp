#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion/csppostjoin/csppostjoin_testing.h"
#include "testkit/error_assert.h"

namespace csppostjoin {
namespace {

using fixture::Fill;

template <typename T>
using Flaw = std::pair<const char*, std::function<void(T&)>>;

class Status2Test : public testing::Test {
 protected:
  Status2Test() {
    bound = fixture::Bound(fixture::RouteSet(key));
    core = ASSERT_VALUE(EncodeStatus2ReconciliationCore(fixture::Core()));
    observation = ASSERT_VALUE(EncodeWaitingObservation(fixture::Observation(bound)));
  }

  Status2RouteReleaseBody Body(std::uint64_t issuedAtMS) const {
    return fixture::ReleaseBody(bound, core, observation, issuedAtMS);
  }
  std::uint64_t WaitingAt() const { return fixture::Observation(bound).WaitingAtMS; }

  // Prepares, signs with `signer` and binds a release.
  base::Result<verifiedStatus2Release> Release(const Status2RouteReleaseBody& body,
                                               const base::crypto::Ed25519KeyPair& signer) {
    auto prepared = prepareStatus2Release(bound, core, observation, body);
    if (!prepared) return base::Fail(prepared.error());
    auto signature = base::crypto::Ed25519Sign(signer.privateKey.view(), prepared->signingBytes);
    if (!signature) return base::Fail(signature.error());
    return bindStatus2ReleaseSignature(&*prepared, *signature, signer.publicKey);
  }

  base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
  base::crypto::Ed25519KeyPair other = fixture::SigningKey(0xA2);
  parentBoundRouteSet bound;
  base::Bytes core;
  base::Bytes observation;
};

TEST_F(Status2Test, CoreValidationTable) {
  const Flaw<Status2ReconciliationCore> flaws[] = {
      {"label", [](auto& c) { c.Domain = "QS link_login_v1 status-2 reconciliation core v2"; }},
      {"version 0", [](auto& c) { c.Version = 0; }},
      {"intent 31", [](auto& c) { c.PrimaryLoginIntentID = Fill(1, 31); }},
      {"offer absent", [](auto& c) { c.PrimaryLoginOfferID.reset(); }},
      {"transcript 32", [](auto& c) { c.PrimaryTranscriptSHA512 = Fill(1, 32); }},
      {"finished 64", [](auto& c) { c.AgentFinishedSHA256 = Fill(1, 64); }},
      {"status 1", [](auto& c) { c.Status = 1; }},
      {"status 3", [](auto& c) { c.Status = 3; }},
  };
  EXPECT_EQ(ASSERT_VALUE(DecodeStatus2ReconciliationCore(core)), fixture::Core());
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    auto c = fixture::Core();
    flaw(c);
    EXPECT_EQ(testkit::ErrorOf(EncodeStatus2ReconciliationCore(c)).Message(),
              "status-2 reconciliation core rejected");
    EXPECT_TRUE(base::Is(
        testkit::ErrorOf(DecodeStatus2ReconciliationCore(ASSERT_VALUE(cspwire::Marshal(c)))),
        ErrStatus2Core));
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(DecodeStatus2ReconciliationCore(base::Bytes(1025, 0xA7))),
                       ErrStatus2Core));
  auto trailing = core;
  trailing.push_back(0);
  EXPECT_FALSE(DecodeStatus2ReconciliationCore(trailing));
}

TEST_F(Status2Test, ObservationValidationTable) {
  const WaitingObservation good = fixture::Observation(bound);
  EXPECT_EQ(ASSERT_VALUE(DecodeWaitingObservation(observation)), good);
  WaitingObservation primary = good;
  primary.Role = std::string(kRolePrimaryLogin);
  EXPECT_TRUE(DecodeWaitingObservation(ASSERT_VALUE(EncodeWaitingObservation(primary))));
  const Flaw<WaitingObservation> flaws[] = {
      {"label", [](auto& o) { o.Domain += "."; }},
      {"version 2", [](auto& o) { o.Version = 2; }},
      {"authority zero", [](auto& o) { o.RouteAuthorityID = Fill(0); }},
      {"handle zero", [](auto& o) { o.RouteHandle = Fill(0); }},
      {"role other", [](auto& o) { o.Role = "status2_retry"; }},
      {"role empty", [](auto& o) { o.Role = ""; }},
      {"capability 31", [](auto& o) { o.CapabilitySHA256 = Fill(1, 31); }},
      {"binding 33", [](auto& o) { o.CompanionBindingSHA256 = Fill(1, 33); }},
      {"effect generation 0", [](auto& o) { o.EffectGeneration = 0; }},
      {"waiting = route expiry", [](auto& o) { o.WaitingAtMS = o.RouteExpiresAtMS; }},
      {"waiting after expiry", [](auto& o) { o.WaitingAtMS = o.RouteExpiresAtMS + 1; }},
      {"expiry 2^63", [](auto& o) { o.RouteExpiresAtMS = std::uint64_t(1) << 63; }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    WaitingObservation o = good;
    flaw(o);
    EXPECT_EQ(testkit::ErrorOf(EncodeWaitingObservation(o)).Message(),
              "post-Join waiting observation rejected");
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(DecodeWaitingObservation(ASSERT_VALUE(cspwire::Marshal(o)))),
                 ErrWaitingObservation));
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(DecodeWaitingObservation(base::Bytes(1025, 0xAA))),
                       ErrWaitingObservation));
}

TEST_F(Status2Test, ReleaseBodyValidationTable) {
  const Status2RouteReleaseBody good = Body(WaitingAt());
  EXPECT_EQ(ASSERT_VALUE(
                decodeStatus2RouteReleaseBody(ASSERT_VALUE(encodeStatus2RouteReleaseBody(good)))),
            good);
  Status2RouteReleaseBody full = good;
  full.ExpiresAtMS = full.IssuedAtMS + 120000;
  EXPECT_FALSE(validateStatus2ReleaseBody(full));
  const Flaw<Status2RouteReleaseBody> flaws[] = {
      {"label", [](auto& b) { b.Domain = "QS status-2 Relay retry release v2"; }},
      {"version 2", [](auto& b) { b.Version = 2; }},
      {"capability 31", [](auto& b) { b.RetryCapabilitySHA256 = Fill(1, 31); }},
      {"retry authority zero", [](auto& b) { b.RetryRouteAuthorityID = Fill(0); }},
      {"parent 31", [](auto& b) { b.ParentConnectionInfoID = Fill(1, 31); }},
      {"enrollment 31", [](auto& b) { b.EnrollmentID = Fill(1, 31); }},
      {"attachment 31", [](auto& b) { b.AttachmentID = Fill(1, 31); }},
      {"agent binding 31", [](auto& b) { b.AgentBindingSHA256 = Fill(1, 31); }},
      {"companion binding 31", [](auto& b) { b.CompanionBindingSHA256 = Fill(1, 31); }},
      {"core 31", [](auto& b) { b.ReconciliationCoreSHA256 = Fill(1, 31); }},
      {"observation 31", [](auto& b) { b.WaitingObservationSHA256 = Fill(1, 31); }},
      {"lifetime 120001", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 120001; }},
      {"equal times", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; }},
      {"expiry 2^63",
       [](auto& b) {
         b.IssuedAtMS = (std::uint64_t(1) << 63) - 5;
         b.ExpiresAtMS = std::uint64_t(1) << 63;
       }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    Status2RouteReleaseBody b = good;
    flaw(b);
    EXPECT_EQ(testkit::ErrorOf(encodeStatus2RouteReleaseBody(b)).Message(),
              "status-2 route release body rejected");
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(decodeStatus2RouteReleaseBody(ASSERT_VALUE(cspwire::Marshal(b)))),
                 ErrStatus2ReleaseBody));
  }
  EXPECT_FALSE(decodeStatus2RouteReleaseBody(base::Bytes(2049, 0xAD)));
}

TEST_F(Status2Test, ReleaseVerifiesOnlyOverWhatItWasSignedOver) {
  ASSERT_TRUE(bound.present());
  auto release = Release(Body(WaitingAt()), key);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(base::ToBytes(release->digest()),
            base::ToBytes(base::crypto::Sha256(release->encoded())));
  EXPECT_EQ(base::ToBytes(release->signer()), base::ToBytes(key.publicKey));

  auto verified = verifyStatus2Release(release->encoded(), bound, core, observation, key.publicKey);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(base::ToBytes(verified->encoded()), base::ToBytes(release->encoded()));
  EXPECT_EQ(base::ToBytes(verified->bodyBytes()), base::ToBytes(release->bodyBytes()));

  for (std::size_t at : {std::size_t(0), core.size() / 2, core.size() - 1}) {
    auto bent = core;
    bent[at] ^= 1;
    EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyStatus2Release(release->encoded(), bound, bent,
                                                               observation, key.publicKey)),
                         ErrStatus2Release));
  }
  // Another valid core or observation (re-encoded after one field changed).
  auto otherCore = fixture::Core();
  otherCore.AgentFinishedSHA256.mutable_bytes()[0] ^= 1;
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(verifyStatus2Release(
          release->encoded(), bound, ASSERT_VALUE(EncodeStatus2ReconciliationCore(otherCore)),
          observation, key.publicKey)),
      ErrStatus2Release));
  auto otherObservation = fixture::Observation(bound);
  otherObservation.EffectGeneration = 2;
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyStatus2Release(
                   release->encoded(), bound, core,
                   ASSERT_VALUE(EncodeWaitingObservation(otherObservation)), key.publicKey)),
               ErrStatus2Release));
  // Another route set: one capability issued a millisecond later.
  RouteCapabilityBody retry = fixture::Body(kRoleStatus2NormalRetry);
  retry.IssuedAtMS += 1;
  retry.ExpiresAtMS += 1;
  auto otherSet = fixture::Bound(fixture::RouteSet(key, fixture::Body(kRolePrimaryLogin), retry));
  ASSERT_TRUE(otherSet.present());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyStatus2Release(release->encoded(), otherSet, core,
                                                             observation, key.publicKey)),
                       ErrStatus2Release));

  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyStatus2Release(release->encoded(), bound, core,
                                                             observation, other.publicKey)),
                       ErrStatus2ReleaseSignature));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyStatus2Release(release->encoded(), bound, core,
                                                             observation, Fill(1, 31))),
                       ErrStatus2ReleaseKey));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyStatus2Release(base::Bytes(3073, 0), bound, core,
                                                             observation, Fill(1, 31))),
                       ErrStatus2ReleaseKey));  // the key is checked before any decoding
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyStatus2Release(base::Bytes(3073, 0), bound, core,
                                                             observation, key.publicKey)),
                       ErrStatus2Release));
  auto trailing = base::ToBytes(release->encoded());
  trailing.push_back(0);
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(verifyStatus2Release(trailing, bound, core, observation, key.publicKey)),
      ErrStatus2Release));
}

TEST_F(Status2Test, SignerAndSignature) {
  // Signed by another key: binding refuses it, and so does verification.
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(Release(Body(WaitingAt()), other)), ErrStatus2ReleaseSignature));
  auto prepared = ASSERT_VALUE(prepareStatus2Release(bound, core, observation, Body(WaitingAt())));
  EXPECT_EQ(base::ToBytes(prepared.signer), base::ToBytes(key.publicKey));
  auto foreign =
      ASSERT_VALUE(base::crypto::Ed25519Sign(other.privateKey.view(), prepared.signingBytes));
  signedEnvelope envelope{base::NullableBytes(prepared.bodyBytes), base::NullableBytes(foreign)};
  auto encoded = ASSERT_VALUE(cspwire::Marshal(envelope));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(verifyStatus2Release(encoded, bound, core, observation, key.publicKey)),
      ErrStatus2ReleaseSignature));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(verifyStatus2Release(encoded, bound, core, observation, other.publicKey)),
      ErrStatus2ReleaseSignature));
  auto good = ASSERT_VALUE(base::crypto::Ed25519Sign(key.privateKey.view(), prepared.signingBytes));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bindStatus2ReleaseSignature(nullptr, good, key.publicKey)),
                       ErrStatus2ReleaseSignature));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bindStatus2ReleaseSignature(
                           &prepared, base::ByteView(good).first(63), key.publicKey)),
                       ErrStatus2ReleaseSignature));
}

TEST_F(Status2Test, BindingRules) {
  const std::uint64_t waitingAt = WaitingAt();
  const std::uint64_t capabilityExpiry = ASSERT_VALUE(bound.retry().body()).ExpiresAtMS;
  // Issued exactly when the endpoint started waiting, expiring with the capability.
  Status2RouteReleaseBody edge = Body(waitingAt);
  edge.ExpiresAtMS = capabilityExpiry;
  ASSERT_LE(edge.ExpiresAtMS - edge.IssuedAtMS, 120000u);
  EXPECT_TRUE(Release(edge, key));

  const Flaw<Status2RouteReleaseBody> mismatches[] = {
      {"issued before waiting", [&](auto& b) { b.IssuedAtMS = waitingAt - 1; }},
      {"expiry after capability", [&](auto& b) { b.ExpiresAtMS = capabilityExpiry + 1; }},
      {"capability digest", [](auto& b) { b.RetryCapabilitySHA256.mutable_bytes()[0] ^= 1; }},
      {"core digest", [](auto& b) { b.ReconciliationCoreSHA256.mutable_bytes()[0] ^= 1; }},
      {"observation digest", [](auto& b) { b.WaitingObservationSHA256.mutable_bytes()[0] ^= 1; }},
      {"route authority", [](auto& b) { b.RetryRouteAuthorityID = Fill(0x41); }},
      {"parent", [](auto& b) { b.ParentConnectionInfoID.mutable_bytes()[0] ^= 1; }},
      {"enrollment", [](auto& b) { b.EnrollmentID.mutable_bytes()[0] ^= 1; }},
      {"attachment", [](auto& b) { b.AttachmentID.mutable_bytes()[0] ^= 1; }},
      {"agent binding", [](auto& b) { b.AgentBindingSHA256.mutable_bytes()[0] ^= 1; }},
      {"companion binding", [](auto& b) { b.CompanionBindingSHA256.mutable_bytes()[0] ^= 1; }},
  };
  for (const auto& [name, flaw] : mismatches) {
    SCOPED_TRACE(name);
    Status2RouteReleaseBody b = edge;
    flaw(b);
    EXPECT_EQ(testkit::ErrorOf(prepareStatus2Release(bound, core, observation, b)).Message(),
              "status-2 release binding rejected");
  }

  // Observations that decode but do not describe the retry route.
  const Flaw<WaitingObservation> observations[] = {
      {"primary role", [](auto& o) { o.Role = std::string(kRolePrimaryLogin); }},
      {"other handle", [](auto& o) { o.RouteHandle = Fill(0x42); }},
      {"other authority", [](auto& o) { o.RouteAuthorityID = Fill(0x41); }},
      {"other capability", [](auto& o) { o.CapabilitySHA256.mutable_bytes()[0] ^= 1; }},
      {"other binding", [](auto& o) { o.CompanionBindingSHA256.mutable_bytes()[0] ^= 1; }},
      {"other expiry", [](auto& o) { o.RouteExpiresAtMS += 1; }},
  };
  for (const auto& [name, change] : observations) {
    SCOPED_TRACE(name);
    WaitingObservation o = fixture::Observation(bound);
    change(o);
    auto encoded = ASSERT_VALUE(EncodeWaitingObservation(o));
    auto body = fixture::ReleaseBody(bound, core, encoded, waitingAt);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(prepareStatus2Release(bound, core, encoded, body)),
                         ErrStatus2ReleaseBinding));
  }

  // Errors that come before the binding checks.
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(prepareStatus2Release(parentBoundRouteSet(), core, observation, edge)),
      ErrRetryCapabilityUnavailable));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(prepareStatus2Release(bound, Fill(1, 10), observation, edge)),
               ErrStatus2Core));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(prepareStatus2Release(bound, core, Fill(1, 10), edge)),
                       ErrWaitingObservation));
  // The two-minute bound is the body encoder's: an endpoint that waited before
  // the capability was issued lets every binding check pass for 120001 ms.
  WaitingObservation early = fixture::Observation(bound);
  early.WaitingAtMS = capabilityExpiry - 120001;
  auto earlyEncoded = ASSERT_VALUE(EncodeWaitingObservation(early));
  Status2RouteReleaseBody tooLong =
      fixture::ReleaseBody(bound, core, earlyEncoded, early.WaitingAtMS);
  tooLong.ExpiresAtMS = capabilityExpiry;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(prepareStatus2Release(bound, core, earlyEncoded, tooLong)),
                       ErrStatus2ReleaseBody));
}

}  // namespace
}  // namespace csppostjoin
