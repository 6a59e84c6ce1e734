// Test support for prepared enrollment reconciliation (tests only): the
// vault of testing_util::LoginVaultTest with a persistence that checks route
// evidence through a stand-in for the post-join route authority, candidates
// built from the enrollment the vault holds, and the verified request that
// lists them.
//
// The vault-backed enrollment path makes plain enrollments only; a
// reconciliation candidate always comes from a post-join one, so the
// candidate carries contexts encoded from the enrollment's own values and a
// stand-in route set that binds them (FakeRouteSet). The stand-in authority
// decodes the contexts with the real decoders and accepts exactly that
// binding.
#pragma once

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/context.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/cspreconcile/reconcile.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/reconcile_graph.h"
#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_route_authority_services.h"

namespace cspsupervisor::testing_util {

inline base::Bytes FakeRouteSet(base::ByteView context, base::ByteView binding) {
  base::Bytes in = base::ToBytes(std::string_view("stand-in route set "));
  in.insert(in.end(), context.begin(), context.end());
  in.insert(in.end(), binding.begin(), binding.end());
  auto digest = base::crypto::Sha256(in);
  return base::Bytes(digest.begin(), digest.end());
}

inline HistoricalRouteVerifier FakeHistory() {
  return [](base::ByteView context, base::ByteView binding, base::ByteView routeSet,
            const cspidentity::Binding& agent,
            const cspidentity::Binding& companion) -> base::Result<HistoricalRouteEvidence> {
    auto e = csppostjoin::DecodeEnrollmentContext(context);
    auto p = csppostjoin::DecodePreparedBindingContext(binding);
    const base::Bytes expected = FakeRouteSet(context, binding);
    if (!e || !p || agent.Kind != "agent" || companion.Kind != "companion" ||
        base::ToBytes(routeSet) != expected ||
        base::ToBytes(p->AgentFingerprint) != base::ToBytes(agent.Fingerprint) ||
        base::ToBytes(p->CompanionFingerprint) != base::ToBytes(companion.Fingerprint))
      return base::Fail("historical post-Join evidence rejected");
    auto digest = base::crypto::Sha256(routeSet);
    return HistoricalRouteEvidence{digest, base::ToBytes(e->AttachmentID), *e, *p};
  };
}

class ReconcileVaultTest : public LoginVaultTest {
 public:
  void SetUp() override {
    LoginVaultTest::SetUp();
    WithHistory();
  }
  void Fresh() {
    LoginVaultTest::Fresh();
    WithHistory();
  }
  void WithHistory() { persistence = ASSERT_VALUE(NewVaultPersistence(store, FakeHistory())); }
  // The persistence as the companion makes it: route evidence proven by the
  // post-join route authority's own check.
  void WithRouteAuthorityHistory() { persistence = ASSERT_VALUE(NewVaultPersistence(store)); }

  // The route set a post-join route authority of this companion signs for
  // the enrollment `e` ran, with its two contexts, written into `c`.
  void SignedRouteSet(cspreconcile::Candidate& c) const {
    const std::uint64_t issued = static_cast<std::uint64_t>(e.issued);
    auto at = [&](std::uint64_t offsetMS) {
      return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(issued + offsetMS));
    };
    auto connection = std::make_shared<testkit::FakeIssuedConnection>(
        testkit::IssuanceSnapshotFor(e.companion, issued));
    auto clock = std::make_shared<continuous::ManualClock>(5'000'000'000);
    auto trust = std::make_shared<testkit::FakeRegistryTrustStore>(at(3000), at(2000));
    auto authority = csppostjoin::NewCompanionRouteSetAuthority(
        connection, clock, trust, at(0), e.fx.companionKey.privateKey.view(), nullptr);
    ASSERT_TRUE(authority) << authority.error();
    auto routes = (*authority)
                      ->PrepareEnrollment(e.enrollAgent->consent(), Attachment(), e.agent,
                                          e.companion, at(1000), at(3000));
    ASSERT_TRUE(routes) << routes.error();
    c.EnrollmentContext = base::NullableBytes(routes->EnrollmentContextBytes());
    c.PreparedBindingContext = base::NullableBytes(routes->PreparedBindingBytes());
    c.RouteSet = base::NullableBytes(routes->Bytes());
  }

  // The candidate the agent holds for the enrollment `e` ran (as far as the
  // agent's upload), with its contexts and stand-in route set.
  cspreconcile::Candidate CandidateOf() const {
    const cspenroll::EnrollmentConsent& c = e.enrollAgent->consent();
    const cspenroll::RegistrationUpload& u = e.enrollAgent->upload();
    cspreconcile::Candidate out;
    out.EnrollmentID = c.EnrollmentID;
    out.CredentialGeneration = c.CredentialGeneration;
    out.CredentialIdentifier = c.CredentialIdentifier;
    out.LoginHandle = c.LoginHandle;
    out.OfferID = c.OfferID;
    out.EnrollmentTranscriptHash = c.TranscriptHash;
    out.AttachmentID = base::NullableBytes(base::ByteView(e.attachment));
    out.BootGeneration = c.BootGeneration;
    out.ServerSetupGeneration = c.ServerSetupGeneration;
    out.ServerSetupID = c.ServerSetupID;
    out.ClientCommitNonce = u.ClientCommitNonce;
    out.ConsentRecordHash = c.ConsentRecordHash;
    out.EffectiveGrantDigest = c.EffectiveGrantDigest;
    out.RegistrationRequestHash = u.RequestHash;
    out.ResponseHash = u.ResponseHash;
    out.RegistrationRecordHash = u.RegistrationRecordHash;
    out.BindingRecordHash = u.BindingRecordHash;
    out.UploadHash = base::NullableBytes(base::crypto::Sha256(ASSERT_VALUE(cspwire::Marshal(u))));
    out.PreparedRequestSHA256 = base::NullableBytes(base::Bytes(32, 0x71));
    out.PreparedUploadSHA256 = base::NullableBytes(base::Bytes(32, 0x72));
    BindContexts(out);
    return out;
  }

  // Contexts encoded from the candidate's own fields, and their route set.
  void BindContexts(cspreconcile::Candidate& out) const {
    const cspenroll::EnrollmentConsent& c = e.enrollAgent->consent();
    csppostjoin::EnrollmentContext ec;
    ec.Domain = std::string(csppostjoin::kEnrollmentContextDomain);
    ec.ParentConnectionInfoID = base::NullableBytes(base::Bytes(32, 0x81));
    ec.ParentEnvelopeSHA256 = base::NullableBytes(base::Bytes(32, 0x82));
    ec.JoinTranscriptSHA256 = out.EnrollmentTranscriptHash;
    ec.EnrollmentID = out.EnrollmentID;
    ec.AttachmentID = out.AttachmentID;
    ec.AgentBindingSHA256 = base::NullableBytes(base::Bytes(32, 0x83));
    ec.CompanionBindingSHA256 = base::NullableBytes(base::Bytes(32, 0x84));
    ec.ConsentRecordSHA256 = out.ConsentRecordHash;
    ec.EffectiveGrantSHA256 = out.EffectiveGrantDigest;
    csppostjoin::PreparedBindingContext p;
    p.Domain = std::string(csppostjoin::kPreparedBindingContextDomain);
    p.BindingDomain = std::string(csppostjoin::kOpaqueBindingDomain);
    p.OpaqueProfile = std::string(csppostjoin::kOpaqueProfile);
    p.OpaqueSuite = std::string(csppostjoin::kOpaqueSuite);
    p.EnrollmentID = out.EnrollmentID;
    p.OfferID = out.OfferID;
    p.Realm = e.agent.Realm.text();
    p.AgentPublicID = e.agent.PublicID.value();
    p.CompanionPublicID = e.companion.PublicID.value();
    p.AgentDisplayName = e.agent.DisplayName;
    p.CompanionDisplayName = e.companion.DisplayName;
    p.AgentFingerprint = e.agent.Fingerprint;
    p.CompanionFingerprint = e.companion.Fingerprint;
    p.CredentialGeneration = out.CredentialGeneration;
    p.CredentialIdentifier = out.CredentialIdentifier;
    p.ClientIdentity = c.ClientIdentity;
    p.ServerIdentity = c.ServerIdentity;
    p.OpaqueContext = c.Context;
    p.EnrollmentTranscript = out.EnrollmentTranscriptHash;
    p.EnrollmentBootGeneration = out.BootGeneration;
    p.ConsentRecordSHA256 = out.ConsentRecordHash;
    p.EffectiveGrantSHA256 = out.EffectiveGrantDigest;
    p.LoginHandle = out.LoginHandle;
    p.ServerSetupGeneration = out.ServerSetupGeneration;
    p.ServerSetupID = out.ServerSetupID;
    out.EnrollmentContext =
        base::NullableBytes(ASSERT_VALUE(csppostjoin::EncodeEnrollmentContext(ec)));
    out.PreparedBindingContext =
        base::NullableBytes(ASSERT_VALUE(csppostjoin::EncodePreparedBindingContext(p)));
    out.RouteSet =
        base::NullableBytes(FakeRouteSet(out.EnrollmentContext, out.PreparedBindingContext));
  }

  // A candidate of generation `generation` the vault knows nothing of.
  cspreconcile::Candidate Unknown(std::uint64_t generation, std::uint8_t tag) const {
    cspreconcile::Candidate c = CandidateOf();
    c.CredentialGeneration = generation;
    for (base::NullableBytes* f :
         {&c.EnrollmentID, &c.CredentialIdentifier, &c.LoginHandle, &c.OfferID, &c.AttachmentID})
      *f = base::NullableBytes(base::Bytes(32, tag++));
    BindContexts(c);
    return c;
  }

  // The post-join state a precommit candidate was made from: the plain
  // state with the candidate's route set and contexts written in.
  void GiveStateTheRouteFields(const cspreconcile::Candidate& c) {
    RewriteState([&](vaultEnrollmentState& s) {
      s.RouteSet = vaultEnrollmentState::Blob(base::ToBytes(c.RouteSet));
      s.RouteSetSHA256 = vaultEnrollmentState::Blob(
          base::ToBytes(base::ByteView(base::crypto::Sha256(c.RouteSet))));
      s.EnrollmentContext = vaultEnrollmentState::Blob(base::ToBytes(c.EnrollmentContext));
      s.PreparedBinding = vaultEnrollmentState::Blob(base::ToBytes(c.PreparedBindingContext));
    });
  }

  // The agent's signed request for `candidates` (sorted here into the
  // canonical order), verified as the join runtime does, at ReconcileTime().
  cspreconcile::VerifiedRequest Request(std::vector<cspreconcile::Candidate>& candidates) {
    std::ranges::sort(candidates, [](const auto& a, const auto& b) {
      return a.CredentialGeneration < b.CredentialGeneration;
    });
    const std::int64_t now = ASSERT_VALUE(ReconcileTime().UnixMillis());
    cspreconcile::RequestBody body;
    body.Domain = std::string(cspreconcile::kRequestDomain);
    body.Version = 1;
    body.Kind = std::string(cspreconcile::kRequestKind);
    body.TranscriptHash = base::NullableBytes(base::Bytes(32, 0xE1));
    body.Challenge = base::NullableBytes(base::Bytes(32, 0xE2));
    body.IssuedAtMS = static_cast<std::uint64_t>(now - 1000);
    body.DeadlineMS = static_cast<std::uint64_t>(now + 299000);
    body.AgentFingerprint = e.agent.Fingerprint;
    body.CompanionFingerprint = e.companion.Fingerprint;
    for (const auto& c : candidates)
      body.Candidates.push_back(
          {base::NullableBytes(base::ByteView(ASSERT_VALUE(cspreconcile::CandidateDigest(c)))),
           c.EnrollmentID, c.CredentialGeneration, c.CredentialIdentifier, c.LoginHandle});
    base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(body));
    auto signature =
        ASSERT_VALUE(base::crypto::Ed25519Sign(e.fx.agentKey.privateKey.view(), encoded));
    base::Bytes signedRequest =
        ASSERT_VALUE(cspwire::Marshal(cspwire::Envelope{encoded, base::ByteView(signature)}));
    auto verified = cspreconcile::VerifyRequest(signedRequest, ReconcileTime(),
                                                e.fx.agentKey.publicKey, body.TranscriptHash,
                                                body.AgentFingerprint, body.CompanionFingerprint);
    EXPECT_TRUE(verified) << verified.error();
    return verified ? std::move(*verified) : cspreconcile::VerifiedRequest{};
  }

  base::WallTime ReconcileTime() const { return At(10000); }

  VaultPersistence& Persistence() { return shared ? *shared : *persistence; }

  base::Result<VaultPersistence::Reconciled> Reconcile(
      const std::vector<cspreconcile::Candidate>& candidates,
      const cspreconcile::VerifiedRequest& request) {
    return Persistence().ReconcilePreparedEnrollments(
        candidates, e.fx.companionKey.privateKey.view(), request.body, request.digest, e.agent,
        e.companion, ReconcileTime());
  }

  // The signed response, verified under the companion's key.
  cspreconcile::ResponseBody VerifiedResponse(base::ByteView response) const {
    cspwire::Envelope wrapper;
    EXPECT_FALSE(cspwire::UnmarshalExact(response, wrapper));
    EXPECT_TRUE(
        base::crypto::Ed25519Verify(e.companion.IdentityKey, wrapper.Body, wrapper.Signature));
    cspreconcile::ResponseBody body;
    EXPECT_FALSE(cspwire::UnmarshalExact(wrapper.Body, body));
    return body;
  }

  std::size_t Tombstones() const {
    auto m = store.Manifest();
    return m.Tombstones ? m.Tombstones->size() : 0;
  }
  bool Exists(const cspvault::RecordID& id) const { return store.Get(id).second; }
};

}  // namespace cspsupervisor::testing_util
