// The enrollment graph checks over a complete enrollment made through the
// real enrollment path, each stage shown by corrupting exactly one stored
// record.
#include "companion/cspsupervisor/enrollment_graph.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/cspenroll/receipt.h"
#include "companion/csppostjoin/context.h"
#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

class EnrollmentGraphTest : public testing_util::LoginVaultTest {
 public:
  void SetUp() override {
    LoginVaultTest::SetUp();
    Enroll();
  }

  // Re-signs the stored receipt after changing its body.
  void ResignReceipt(const std::function<void(cspenroll::AuthorizedReceiptBody&)>& change) {
    Rewrite(ReceiptID(), [&](base::Bytes& plaintext) {
      auto verified = cspenroll::VerifyAuthorizedReceipt(plaintext, e.fx.companionKey.publicKey);
      ASSERT_TRUE(verified);
      change(verified->Body);
      plaintext = ASSERT_VALUE(cspenroll::SignAuthorizedReceipt(e.fx.companionKey.privateKey.view(),
                                                                verified->Body))
                      .Encoded;
    });
  }
};

TEST_F(EnrollmentGraphTest, ACompleteEnrollmentValidates) {
  EXPECT_FALSE(ValidateStoredGraph());
  auto state = ASSERT_VALUE(decodeEnrollmentState(Stored(StateID())));
  EXPECT_FALSE(validateEnrollmentStateRecordMetadata(StateID(), state));
  auto route =
      restoreEnrollmentRouteState(VaultLoginStoreTestPeer::GraphInputs(login), state, Binding());
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->Present);
}

struct StageCase {
  const char* name;
  std::function<void(EnrollmentGraphTest&)> corrupt;
  base::Error want;
};

class EnrollmentGraphStageTest : public EnrollmentGraphTest,
                                 public ::testing::WithParamInterface<int> {};

// One row per stage; each changes one stored record.
std::vector<StageCase> StageCases() {
  using T = EnrollmentGraphTest;
  auto state = [](std::function<void(vaultEnrollmentState&)> f) {
    return [f](T& t) { t.RewriteState(f); };
  };
  return {
      {"upload hash all zero", state([](auto& s) { s.UploadHash.assign(32, 0); }), ErrGraphBinding},
      {"consent record changed",
       [](T& t) {
         t.RewriteRecord<ConsentRecord>(
             t.ConsentID(), [](ConsentRecord& c) { c.CompanionName = "Another Workstation"; });
       },
       ErrGraphConsent},
      {"waiting observation alone", state([](auto& s) { s.WaitingObservation = {1, 2, 3}; }),
       ErrGraphRouteState},
      {"binding names a route set",
       [](T& t) {
         t.RewriteRecord<cspenroll::OpaqueBindingRecord>(
             t.BindingID(), [](cspenroll::OpaqueBindingRecord& b) {
               b.RouteSetSHA256 = base::NullableBytes(base::Bytes(32, 0x5A));
             });
       },
       ErrGraphRouteBinding},
      {"response replaced by the request",
       state([](auto& s) { s.RegistrationResponse = s.RegistrationRequest; }), ErrGraphExchange},
      {"registration record of schema 2",
       [](T& t) { t.Rewrite(t.RegistrationID(), [](base::Bytes&) {}, 2); }, ErrGraphRegistration},
      {"upload hash changed", state([](auto& s) { s.UploadHash[0] ^= 1; }), ErrGraphUpload},
      {"receipt deleted", [](T& t) { ASSERT_FALSE(t.RawDelete(t.ReceiptID())); }, ErrGraphReceipt},
      {"receipt authorized one millisecond later",
       [](T& t) {
         t.ResignReceipt([](cspenroll::AuthorizedReceiptBody& b) { b.AuthorizedAtMS += 1; });
       },
       ErrGraphReceiptGraph},
      {"awaiting acknowledgement without a deadline", state([](auto& s) {
         s.State = std::string(kStateAwaitingAgentAck);
         s.AckDeadlineMS = 0;
       }),
       ErrGraphAckDeadline},
      {"awaiting channel with a remaining deadline",
       state([](auto& s) { s.AckDeadlineMS = 1767225901000; }), ErrGraphConsumedDeadline},
      {"pending enrollment state",
       state([](auto& s) { s.State = std::string(kStateConsentConfirmed); }), ErrGraphTransition},
  };
}

TEST_P(EnrollmentGraphStageTest, OneCorruptedRecordFailsItsStage) {
  const StageCase c = StageCases()[GetParam()];
  SCOPED_TRACE(c.name);
  c.corrupt(*this);
  base::Error err = ValidateStoredGraph();
  EXPECT_TRUE(base::Is(err, c.want)) << err;
  EXPECT_EQ(err.Message(), c.want.Message());  // the stage's own text only
}

INSTANTIATE_TEST_SUITE_P(Stages, EnrollmentGraphStageTest, ::testing::Range(0, 12));

// The receipt row above also changes the receipt's hash; here the state
// follows the re-signed receipt, so only its authorization time differs.
TEST_F(EnrollmentGraphTest, ReceiptAuthorizedAtMustEqualTheConsent) {
  for (const std::uint64_t shift : {0, 1}) {
    SCOPED_TRACE(shift);
    ResignReceipt([&](cspenroll::AuthorizedReceiptBody& b) { b.AuthorizedAtMS += shift; });
    auto verified = cspenroll::VerifyAuthorizedReceipt(Stored(ReceiptID()).Plaintext.view(),
                                                       e.fx.companionKey.publicKey);
    ASSERT_TRUE(verified);
    RewriteState([&](vaultEnrollmentState& s) {
      s.ReceiptHash.assign(verified->ReceiptHash.begin(), verified->ReceiptHash.end());
    });
    base::Error err = ValidateStoredGraph();
    if (shift == 0)
      EXPECT_FALSE(err) << err;
    else
      EXPECT_TRUE(base::Is(err, ErrGraphReceiptGraph)) << err;
  }
}

TEST_F(EnrollmentGraphTest, StateMetadataAndRouteFields) {
  auto state = ASSERT_VALUE(decodeEnrollmentState(Stored(StateID())));
  EXPECT_TRUE(
      base::Is(validateEnrollmentStateRecordMetadata(ConsentID(), state), ErrStateRecordID));
  auto other = state;
  other.Domain = "QS attachment enrollment state v2";
  EXPECT_TRUE(base::Is(validateEnrollmentStateRecordMetadata(StateID(), other), ErrStateMetadata));

  // All six route fields with a matching digest, but no route authority to
  // restore them; then one field short.
  const auto in = VaultLoginStoreTestPeer::GraphInputs(login);
  auto routed = state;
  routed.RouteSet = {1, 2, 3};
  const auto digest = base::crypto::Sha256(routed.RouteSet);
  routed.RouteSetSHA256.assign(digest.begin(), digest.end());
  routed.EnrollmentContext = {4};
  routed.PreparedBinding = {5};
  routed.ArtifactAuthority = {6};
  routed.WaitingObservation = {7};
  EXPECT_TRUE(base::Is(testkit::ErrorOf(restoreEnrollmentRouteState(in, routed, Binding())),
                       ErrRouteRestore));
  routed.WaitingObservation.clear();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(restoreEnrollmentRouteState(in, routed, Binding())),
                       ErrRouteFields));
}

// A restored route set that accepts one waiting observation.
class FakeRoutes final : public PreparedRouteSet {
 public:
  FakeRoutes(std::array<std::uint8_t, 32> digest, base::Bytes observation)
      : digest_(digest), observation_(std::move(observation)) {}
  base::Bytes Bytes() const override { return {}; }
  std::array<std::uint8_t, 32> Digest() const override { return digest_; }
  base::Bytes EnrollmentContextBytes() const override { return {}; }
  base::Bytes PreparedBindingBytes() const override { return {}; }
  base::Bytes ArtifactAuthorityBytes() const override { return {}; }
  base::Error ValidatePrimaryWaitingObservation(base::ByteView o) const override {
    return base::ToBytes(o) == observation_ ? base::Error() : base::Error::New("not the primary");
  }

 private:
  std::array<std::uint8_t, 32> digest_;
  base::Bytes observation_;
};

// The six route fields of a post-join enrollment on the stored state, with
// contexts taken from the enrollment's own records, restored by a stand-in
// for the route authority.
TEST_F(EnrollmentGraphTest, PersistedRouteSetThroughARestorer) {
  const base::Bytes routeSet{'r', 'o', 'u', 't', 'e', 's'};
  const auto digest = base::crypto::Sha256(routeSet);
  const base::Bytes primary{'p', 'r', 'i', 'm', 'a', 'r', 'y'};
  const vaultEnrollmentState stored = ASSERT_VALUE(decodeEnrollmentState(Stored(StateID())));
  const cspenroll::OpaqueBindingRecord& b = Binding();

  auto contexts = [&](csppostjoin::EnrollmentContext& ec, csppostjoin::PreparedBindingContext& p) {
    ec.Domain = std::string(csppostjoin::kEnrollmentContextDomain);
    ec.ParentConnectionInfoID = base::Bytes(32, 1);
    ec.ParentEnvelopeSHA256 = base::Bytes(32, 2);
    ec.JoinTranscriptSHA256 = base::NullableBytes(stored.TranscriptHash);
    ec.EnrollmentID = base::NullableBytes(stored.EnrollmentID);
    ec.AttachmentID = base::NullableBytes(stored.AttachmentID);
    ec.AgentBindingSHA256 = base::Bytes(32, 3);
    ec.CompanionBindingSHA256 = base::Bytes(32, 4);
    ec.ConsentRecordSHA256 = base::NullableBytes(stored.ConsentRecordHash);
    ec.EffectiveGrantSHA256 = b.EffectiveGrantDigest;
    p.Domain = std::string(csppostjoin::kPreparedBindingContextDomain);
    p.BindingDomain = std::string(csppostjoin::kOpaqueBindingDomain);
    p.OpaqueProfile = std::string(csppostjoin::kOpaqueProfile);
    p.OpaqueSuite = std::string(csppostjoin::kOpaqueSuite);
    p.EnrollmentID = b.EnrollmentID;
    p.OfferID = b.OfferID;
    p.Realm = b.Realm;
    p.AgentPublicID = b.AgentPublicID.value();
    p.CompanionPublicID = b.CompanionPublicID.value();
    p.AgentDisplayName = b.AgentDisplayName;
    p.CompanionDisplayName = b.CompanionDisplayName;
    p.AgentFingerprint = b.AgentFingerprint;
    p.CompanionFingerprint = b.CompanionFingerprint;
    p.CredentialGeneration = b.CredentialGeneration;
    p.CredentialIdentifier = b.CredentialIdentifier;
    p.ClientIdentity = b.ClientIdentity;
    p.ServerIdentity = b.ServerIdentity;
    p.OpaqueContext = b.Context;
    p.EnrollmentTranscript = b.TranscriptHash;
    p.EnrollmentBootGeneration = b.BootGeneration;
    p.ConsentRecordSHA256 = b.ConsentRecordHash;
    p.EffectiveGrantSHA256 = b.EffectiveGrantDigest;
    p.LoginHandle = b.LoginHandle;
    p.ServerSetupGeneration = b.ServerSetupGeneration;
    p.ServerSetupID = b.ServerSetupID;
  };
  struct Case {
    const char* name;
    std::function<void(csppostjoin::PreparedBindingContext&)> change;
    base::Bytes observation;
    std::array<std::uint8_t, 32> restoredDigest;
    base::Error want;
  } cases[] = {
      // Whole and bound; the plainly enrolled binding then names no route set.
      {"restored", {}, primary, digest, ErrGraphRouteBinding},
      {"another observation", {}, {'x'}, digest, ErrGraphWaiting},
      {"context of another login handle",
       [](auto& p) { p.LoginHandle = base::NullableBytes(base::Bytes(32, 0x4C)); }, primary, digest,
       ErrGraphRouteState},
      {"restored set of another digest", {}, primary, {}, ErrGraphRouteState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    csppostjoin::EnrollmentContext ec;
    csppostjoin::PreparedBindingContext p;
    contexts(ec, p);
    if (c.change) c.change(p);
    vaultEnrollmentState s = stored;
    s.RouteSet = routeSet;
    s.RouteSetSHA256.assign(digest.begin(), digest.end());
    s.EnrollmentContext = ASSERT_VALUE(csppostjoin::EncodeEnrollmentContext(ec));
    s.PreparedBinding = ASSERT_VALUE(csppostjoin::EncodePreparedBindingContext(p));
    s.ArtifactAuthority = {0xA1};
    s.WaitingObservation = primary;
    const RouteSetRestorer restorer =
        [&](base::ByteView, base::ByteView, base::ByteView, base::ByteView,
            base::ByteView) -> base::Result<std::unique_ptr<PreparedRouteSet>> {
      return std::make_unique<FakeRoutes>(c.restoredDigest, c.observation);
    };
    EnrollmentGraphInputs in = VaultLoginStoreTestPeer::GraphInputs(login);
    in.Restorer = &restorer;
    ConsentRecord consent;
    const base::Bytes consentBytes = base::ToBytes(Stored(ConsentID()).Plaintext.view());
    ASSERT_FALSE(unmarshalConsentRecordExact(consentBytes, consent));
    base::Error err = validateEnrollmentStateGraph(in, consentBytes, s, b, consent);
    EXPECT_TRUE(base::Is(err, c.want)) << err;
  }
}

}  // namespace
}  // namespace cspsupervisor
