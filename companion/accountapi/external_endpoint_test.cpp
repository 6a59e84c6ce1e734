#include "companion/accountapi/external_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/hash.h"
#include "base/testing/manual_clock.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/accountapi/registry_service_grant.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

namespace cci = cspconnectioninfo;
using std::chrono::milliseconds;

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";  // FakeRequests'
constexpr std::uint64_t kProducedAt = kT0 + 10000;      // the endpoint's connection information
constexpr std::uint64_t kProofAt = kProducedAt - 1000;  // T: the endpoint's proof
constexpr base::ContinuousTime kBoot = base::ContinuousTime::FromNanos(5LL * 3600 * 1000000000);

base::NullableBytes Filled(std::uint8_t b) { return base::NullableBytes(base::Bytes(32, b)); }

// A desktop controller's assignment and another product's endpoint: its
// connection information verified under the same registry authority (the
// companion "companion-a" of the factory), its release and its proof.
class ExternalEndpointTest : public AssignmentFixture {
 protected:
  struct Endpoint {
    cci::VerifiedConnection connection;
    cci::VerifiedTrust trust;
  };
  using BendProof = std::function<void(cspregistryv2::RendezvousRegistrationBody&)>;

  ExternalEndpointTest() {
    authorityRoles = {"qs-companion", "qs-desktop"};
    UseManufacturerProfile("qs-desktop");
  }

  void SetUp() override {
    selection = Select("company", kOtherCompany);
    assignment = ASSERT_VALUE(verifyRegistryAssignment(account.client, selection, profile,
                                                       Sign(ValidClaims(*selection, kRequestID)),
                                                       kRequestID, AtMS(kT0 + 1000)));
    endpoint = Produce();
  }

  base::Bytes Release(std::string_view product, std::string_view key = "") {
    const std::string name(key.empty() ? std::string_view(parts.RootKey) : key);
    return trust.SignRelease(name, trust.ReleaseBody(name, product, 5));
  }

  // The endpoint's connection information produced at kProducedAt from the
  // assignment's own registry material (bent by `bend`), seen by a desktop.
  Endpoint Produce(
      std::uint64_t nodeExpiresAtMS = 0, base::Bytes release = {},
      const std::function<void(testkit::TrustFactory::BootstrapParts&)>& bend = nullptr) {
    testkit::TrustFactory::BootstrapParts endpointParts = parts;
    endpointParts.Profile.ProductRole = "qs-companion";
    endpointParts.Profile.AccountAuthorities.clear();
    if (bend) bend(endpointParts);
    auto producer = trust.ManufacturerProducer(endpointParts, kProducedAt, nodeExpiresAtMS);
    companion = producer.Companion;
    if (release.empty()) release = Release("qs-companion");
    auto body = ASSERT_VALUE(cci::BuildProducerBodyAt(
        producer.Trust, base::Bytes(32, 0x11), base::Bytes(32, 0x22), release, AtMS(kProducedAt)));
    auto produced = ASSERT_VALUE(cci::VerifyProducedEnvelopeAt(
        trust.SignConnection(producer.CompanionKey, body), AtMS(kProducedAt), producer.Trust,
        base::Duration(kBoot.Nanos())));
    return {produced.Connection,
            cci::VerifiedTrustTestPeer::WithProductRole(produced.Trust, "qs-desktop")};
  }

  // The endpoint's own proof for `e`, issued at kProofAt and ending at
  // `expiresAtMS` (0: the factory's bound for the connection).
  base::Bytes Proof(const Endpoint& e, std::uint64_t expiresAtMS = 0,
                    const BendProof& bend = nullptr) {
    auto challenge =
        trust.RegistryChallenge(e.trust.Root().Audience, companion,
                                cspregistryv2::kActionRendezvousEndpoint, kProofAt + 600000);
    auto body = trust.RendezvousBodyFor(e.trust, "endpoint", companion, challenge, kProofAt);
    if (expiresAtMS != 0) body.ExpiresAtMS = expiresAtMS;
    if (bend) bend(body);
    return trust.SignRendezvousProofAs("companion-a", body);
  }

  // Wall time `ms`, the continuous clock moved along with it from the
  // endpoint's production.
  base::WallTime Now(std::uint64_t ms) {
    continuous.Set(kBoot + milliseconds(std::int64_t(ms) - std::int64_t(kProducedAt)));
    return AtMS(ms);
  }

  base::Result<externalEndpointGrantTarget> Observe(base::ByteView proof, std::uint64_t nowMS,
                                                    const Endpoint* e = nullptr) {
    const Endpoint& use = e ? *e : endpoint;
    return observeExternalEndpoint(assignment, use.connection, proof, use.trust, Now(nowMS),
                                   continuous);
  }

  std::string GrantAnswer(const AccountServiceAdmissionBinding& binding) {
    const std::string compact =
        Sign(GrantClaims(assignment, binding, kRequestID, kT0 / 1000 + 1), cci::kServiceGrantType);
    return "{\"version\":1,\"request_id\":" + Quoted(kRequestID) + ",\"grant\":" + Quoted(compact) +
           "}";
  }

  base::ManualContinuousClock continuous{kBoot};
  std::shared_ptr<ContextSelection> selection;
  RegistryAssignment assignment;
  cspidentity::Binding companion;
  Endpoint endpoint;
};

TEST_F(ExternalEndpointTest, TheObservedEndpointGetsItsGrant) {
  const base::Bytes proof = Proof(endpoint);
  deviceMS = kProducedAt + 1000;
  auto target = ASSERT_VALUE(Observe(proof, kProducedAt + 1000));
  EXPECT_TRUE(target.sealed);
  EXPECT_EQ(target.proofExpiresAtMS, kProofAt + 300000);
  const auto key = companion.IdentityKey.view();
  EXPECT_TRUE(std::equal(key.begin(), key.end(), target.binding.EndpointPublicKey.begin()));
  EXPECT_EQ(target.binding.AdmissionProofSHA256, base::crypto::Sha256(proof));
  EXPECT_EQ(target.binding.ProductRole, "qs-companion");
  EXPECT_EQ(target.binding.Operation, "rendezvous_endpoint");

  requests.answer = GrantAnswer(target.binding);
  auto grant = ASSERT_VALUE(RequestExternalEndpointServiceGrant(account.client, kBg, assignment,
                                                                endpoint.connection, endpoint.trust,
                                                                proof, requests, continuous));
  ASSERT_NE(grant.external(), nullptr);
  EXPECT_EQ(grant.binding(), target.binding);
  ASSERT_EQ(requests.posts.size(), 1u);
  EXPECT_NE(requests.posts[0].second.find(
                "\"product_role\":\"qs-companion\",\"operation\":\"rendezvous_endpoint\""),
            std::string::npos);

  // The grant lives only as long as its observation.
  EXPECT_FALSE(grant.RequireForNewAdmission(Now(kProofAt + 299999)));
  EXPECT_ERROR(grant.RequireForNewAdmission(Now(kProofAt + 300000)), ErrAuthenticationRejected);
  int used = 0;
  EXPECT_ERROR(
      grant.UseForNewAdmission(
          kBg, grant.verified().Compact(), proof, [this] { return Now(kProofAt + 300001); },
          [&] {
            ++used;
            return base::Error();
          }),
      ErrAuthenticationRejected);
  EXPECT_EQ(used, 0);
}

// An answer that arrives once the observation has run out is not taken.
TEST_F(ExternalEndpointTest, AGrantVerifiedAfterTheProofWindowIsRejected) {
  const base::Bytes proof = Proof(endpoint);
  auto target = std::make_shared<const externalEndpointGrantTarget>(
      ASSERT_VALUE(Observe(proof, kProducedAt)));
  const std::string compact = Sign(
      GrantClaims(assignment, target->binding, kRequestID, kT0 / 1000 + 1), cci::kServiceGrantType);
  EXPECT_TRUE(verifyRegistryServiceGrantTarget(account.client, assignment, compact, kRequestID,
                                               Now(kProofAt + 299999), target->binding, target));
  EXPECT_RESULT_ERROR(
      verifyRegistryServiceGrantTarget(account.client, assignment, compact, kRequestID,
                                       Now(kProofAt + 300000), target->binding, target),
      ErrAuthenticationRejected);
}

// A proof issued at T lasts to T + 300000 unless the connection ends sooner.
TEST_F(ExternalEndpointTest, TheProofWindow) {
  auto target = ASSERT_VALUE(Observe(Proof(endpoint, kProofAt + 300000), kProducedAt));
  EXPECT_TRUE(
      serviceGrantTargetCurrent(assignment, &target, Now(kProofAt + 299999), target.binding));
  EXPECT_FALSE(
      serviceGrantTargetCurrent(assignment, &target, Now(kProofAt + 300000), target.binding));
  EXPECT_RESULT_ERROR(Observe(Proof(endpoint, kProofAt + 299999), kProducedAt),
                      ErrAuthenticationRejected);
  // No observation at or after the limit.
  EXPECT_RESULT_ERROR(Observe(Proof(endpoint, kProofAt + 300000), kProofAt + 300000),
                      ErrAuthenticationRejected);

  // Connection information ending at T + 60000: the earlier limit wins.
  const Endpoint shortLived = Produce(kProofAt + 60000);
  EXPECT_EQ(shortLived.trust.ConnectionExpiresAtMS(), kProofAt + 60000);
  EXPECT_RESULT_ERROR(Observe(Proof(shortLived, kProofAt + 300000), kProducedAt, &shortLived),
                      ErrAuthenticationRejected);
  auto bounded =
      ASSERT_VALUE(Observe(Proof(shortLived, kProofAt + 60000), kProducedAt, &shortLived));
  EXPECT_EQ(bounded.proofExpiresAtMS, kProofAt + 60000);
  EXPECT_FALSE(
      serviceGrantTargetCurrent(assignment, &bounded, Now(kProofAt + 60000), bounded.binding));
}

TEST_F(ExternalEndpointTest, TheProofLimit) {
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  struct Case {
    std::uint64_t issued, connectionExpiry;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {1000, 400000, 301000},         {1000, 60000, 60000},
      {1000, 1000, std::nullopt},  // not after the issue time
      {kMax - 10, kMax, kMax},     // the sum would pass 2^63 - 1: the expiry
      {kMax + 1, kMax, std::nullopt}, {1000, kMax + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.issued << " " << c.connectionExpiry);
    EXPECT_EQ(externalProofLimitMS(c.issued, c.connectionExpiry), c.limit);
  }
}

TEST_F(ExternalEndpointTest, EachMismatchOfTheObservationIsRejected) {
  const cspidentity::Binding agent = trust.Identity("agent-a", "agent", companion.Realm.text(),
                                                    987654321, "Support Phone", 1, kT0 - kHourMS);
  const cspidentity::Binding otherCompanion = trust.Identity(
      "companion-b", "companion", companion.Realm.text(), 123456780, "Back desk", 1, kT0 - kHourMS);
  struct Case {
    const char* name;
    std::function<base::Bytes(const Endpoint&)> proof;
    std::function<Endpoint()> endpoint;  // none: the fixture's
  };
  const auto bent = [this](const BendProof& bend) {
    return [this, bend](const Endpoint& e) { return Proof(e, 0, bend); };
  };
  const auto valid = [this](const Endpoint& e) { return Proof(e); };
  const auto proofBy = [this](const cspidentity::Binding& who, std::string_view keyName,
                              std::string_view role, std::string_view action) {
    return [this, who, keyName, role, action](const Endpoint& e) {
      auto challenge =
          trust.RegistryChallenge(e.trust.Root().Audience, who, action, kProofAt + 600000);
      return trust.SignRendezvousProofAs(
          keyName, trust.RendezvousBodyFor(e.trust, role, who, challenge, kProofAt));
    };
  };
  const std::vector<Case> cases = {
      {"a controller's proof",
       proofBy(agent, "agent-a", "controller", cspregistryv2::kActionRendezvousController),
       nullptr},
      {"an endpoint registering for someone else",
       proofBy(otherCompanion, "companion-b", "endpoint", cspregistryv2::kActionRendezvousEndpoint),
       nullptr},
      {"another connection information", bent([](auto& b) { b.ConnectionInfoID = Filled(0x31); }),
       nullptr},
      {"another route handle", bent([](auto& b) { b.RouteHandle = Filled(0x32); }), nullptr},
      {"another manifest", bent([](auto& b) { b.ServiceManifestSHA256 = Filled(0x33); }), nullptr},
      {"another relay", bent([](auto& b) { b.RelayEndpointID = Filled(0x34); }), nullptr},
      {"a proof for another registry", bent([](auto& b) { b.Challenge.Audience = "other.test"; }),
       nullptr},
      {"a release under no profile key", valid,
       [this] { return Produce(0, Release("qs-companion", "other-root")); }},
      {"a release of qs-link", valid, [this] { return Produce(0, Release("qs-link")); }},
      {"a trust of another product role", valid,
       [this] {
         return Endpoint{endpoint.connection,
                         cci::VerifiedTrustTestPeer::WithProductRole(endpoint.trust, "qs-mobile")};
       }},
      {"a registry bundle that differs", valid,
       [this] { return Produce(0, {}, [](auto& p) { p.Bundle.Revision += 1; }); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Endpoint e = k.endpoint ? k.endpoint() : endpoint;
    EXPECT_RESULT_ERROR(Observe(k.proof(e), kProducedAt, &e), ErrAuthenticationRejected);
  }

  // Nothing is sent for an endpoint that does not pass.
  deviceMS = kProducedAt;
  EXPECT_RESULT_ERROR(RequestExternalEndpointServiceGrant(
                          account.client, kBg, assignment, endpoint.connection, endpoint.trust,
                          Proof(endpoint, kProofAt + 299999), requests, continuous),
                      ErrAuthenticationRejected);
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(ExternalEndpointTest, AReleaseMustVerifyUnderExactlyOneKey) {
  const base::Bytes release = Release("qs-companion");
  const auto profileKeys = ASSERT_VALUE(profile.ReleasePublicKeysAt(kProducedAt));
  ASSERT_EQ(profileKeys.size(), 1u);
  const base::Bytes& key = profileKeys[0];
  const auto other = trust.PublicKey32("other-root");
  const base::Bytes otherKey(other.begin(), other.end());
  EXPECT_EQ(verifyReleaseUnderOneKey(release, std::vector<base::Bytes>{otherKey, key})->Product(),
            "qs-companion");
  EXPECT_FALSE(verifyReleaseUnderOneKey(release, std::vector<base::Bytes>{otherKey}));
  EXPECT_FALSE(verifyReleaseUnderOneKey(release, std::vector<base::Bytes>{key, key}));
  EXPECT_FALSE(verifyReleaseUnderOneKey(release, std::vector<base::Bytes>{}));
}

TEST_F(ExternalEndpointTest, TheAuthorityFollowsTheAssignment) {
  auto target = ASSERT_VALUE(Observe(Proof(endpoint), kProducedAt));
  EXPECT_TRUE(externalEndpointAuthorityCurrent(assignment, &target, Now(kProducedAt + 1000)));
  EXPECT_FALSE(externalEndpointAuthorityCurrent(assignment, nullptr, Now(kProducedAt + 1000)));
  EXPECT_FALSE(externalEndpointAuthorityCurrent(assignment, &target, base::WallTime()));

  // Another assignment for the same selection is not this one.
  Claims shorter = ValidClaims(*selection, kRequestID);
  shorter.Set("exp", std::to_string(kT0 / 1000 + 1800));
  RegistryAssignment again = ASSERT_VALUE(verifyRegistryAssignment(
      account.client, selection, profile, Sign(shorter), kRequestID, AtMS(kT0 + 1000)));
  EXPECT_FALSE(externalEndpointAuthorityCurrent(again, &target, Now(kProducedAt + 1000)));
  EXPECT_FALSE(serviceGrantTargetCurrent(again, &target, Now(kProducedAt + 1000), target.binding));

  // A binding other than the observed one.
  AccountServiceAdmissionBinding other = target.binding;
  other.AdmissionProofSHA256[0] ^= 1;
  EXPECT_FALSE(serviceGrantTargetCurrent(assignment, &target, Now(kProducedAt + 1000), other));
  externalEndpointGrantTarget unsealed = target;
  unsealed.sealed = false;
  EXPECT_FALSE(
      serviceGrantTargetCurrent(assignment, &unsealed, Now(kProducedAt + 1000), target.binding));
  EXPECT_TRUE(
      serviceGrantTargetCurrent(assignment, &target, Now(kProducedAt + 1000), target.binding));

  // The connection's route verification ends with its freshness: a
  // continuous clock past the connection's lifetime.
  continuous.Set(kBoot + milliseconds(300001));
  EXPECT_FALSE(externalEndpointAuthorityCurrent(assignment, &target, AtMS(kProducedAt + 2000)));
}

// Without a target the binding's role must be the profile's.
TEST_F(ExternalEndpointTest, WithoutATargetTheProfileRoleDecides) {
  AccountServiceAdmissionBinding own;
  own.EndpointPublicKey = trust.PublicKey32("desktop");
  own.AdmissionProofSHA256 = base::crypto::Sha256(base::AsBytes(std::string_view("proof")));
  own.Operation = "rendezvous_endpoint";
  own.ProductRole = "qs-desktop";
  EXPECT_TRUE(serviceGrantTargetCurrent(assignment, nullptr, AtMS(kT0 + 1000), own));
  own.ProductRole = "qs-companion";
  EXPECT_FALSE(serviceGrantTargetCurrent(assignment, nullptr, AtMS(kT0 + 1000), own));
  EXPECT_FALSE(serviceGrantTargetCurrent(RegistryAssignment(), nullptr, AtMS(kT0 + 1000), own));
}

TEST_F(ExternalEndpointTest, AnAssignmentThatMovedOnIsChanged) {
  const base::Bytes proof = Proof(endpoint);
  deviceMS = kProducedAt;
  EXPECT_RESULT_ERROR(RequestExternalEndpointServiceGrant(account.client, kBg, RegistryAssignment(),
                                                          endpoint.connection, endpoint.trust,
                                                          proof, requests, continuous),
                      ErrContextChanged);
  Select("company", kDelegatedCompany);
  EXPECT_RESULT_ERROR(
      RequestExternalEndpointServiceGrant(account.client, kBg, assignment, endpoint.connection,
                                          endpoint.trust, proof, requests, continuous),
      ErrContextChanged);
  EXPECT_TRUE(requests.posts.empty());
}

}  // namespace
}  // namespace accountapi::testing
