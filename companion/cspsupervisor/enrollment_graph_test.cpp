// The enrollment graph checks over a complete enrollment made through the
// real enrollment path, each stage shown by corrupting exactly one stored
// record.
#include "companion/cspsupervisor/enrollment_graph.h"

#include <gtest/gtest.h>

#include "companion/cspenroll/receipt.h"
#include "companion/cspsupervisor/vault_login_store_testing.h"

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
      plaintext = cspenroll::SignAuthorizedReceipt(e.fx.companionKey.privateKey.view(),
                                                   verified->Body)
                      .value()
                      .Encoded;
    });
  }
};

TEST_F(EnrollmentGraphTest, ACompleteEnrollmentValidates) {
  EXPECT_FALSE(ValidateStoredGraph());
  auto state = decodeEnrollmentState(Stored(StateID())).value();
  EXPECT_FALSE(validateEnrollmentStateRecordMetadata(StateID(), state));
  auto route = restoreEnrollmentRouteState(VaultLoginStoreTestPeer::GraphInputs(login), state,
                                           Binding());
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
      {"upload hash all zero", state([](auto& s) { s.UploadHash.assign(32, 0); }),
       ErrGraphBinding},
      {"consent record changed",
       [](T& t) {
         t.RewriteRecord<ConsentRecord>(t.ConsentID(), [](ConsentRecord& c) {
           c.CompanionName = "Another Workstation";
         });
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
       [](T& t) { t.Rewrite(t.RegistrationID(), [](base::Bytes&) {}, 2); },
       ErrGraphRegistration},
      {"upload hash changed", state([](auto& s) { s.UploadHash[0] ^= 1; }), ErrGraphUpload},
      {"receipt deleted", [](T& t) { ASSERT_FALSE(t.RawDelete(t.ReceiptID())); },
       ErrGraphReceipt},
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
       state([](auto& s) { s.State = std::string(kStateConsentConfirmed); }),
       ErrGraphTransition},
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

TEST_F(EnrollmentGraphTest, StateMetadataAndRouteFields) {
  auto state = decodeEnrollmentState(Stored(StateID())).value();
  EXPECT_TRUE(base::Is(validateEnrollmentStateRecordMetadata(ConsentID(), state), ErrStateRecordID));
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
  EXPECT_TRUE(base::Is(restoreEnrollmentRouteState(in, routed, Binding()).error(), ErrRouteRestore));
  routed.WaitingObservation.clear();
  EXPECT_TRUE(base::Is(restoreEnrollmentRouteState(in, routed, Binding()).error(), ErrRouteFields));
}

}  // namespace
}  // namespace cspsupervisor
