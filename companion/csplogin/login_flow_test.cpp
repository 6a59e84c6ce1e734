// A whole login between the test controller (testkit::LoginDriver) and a
// companion side built from this package and the OPAQUE server, over a real
// socket pair: frames 0x31 to 0x35, then the binds, confirmations,
// reconciliation, ready, ack and committed messages in secure records, then
// application records in both directions.
#include <gtest/gtest.h>

#include <thread>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/csplogin/keys.h"
#include "companion/csplogin/login.h"
#include "companion/csplogin/messages.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/csplogin/store.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"
#include "testkit/login_companion.h"
#include "testkit/login_driver.h"
#include "testkit/login_fixture.h"
#include "testkit/opaque_client.h"
#include "testkit/socketpair.h"

namespace csplogin {
namespace {

const base::Bytes kPassword = base::ToBytes(std::string_view("correct horse battery staple"));

// The companion's stored state for one enrolled controller.
struct Enrolled {
  testkit::LoginFixture f;
  cspopaque::ServerSetup setup;
  cspopaque::Binding binding;
  base::Bytes record;

  Enrolled() {
    auto agentFp = ASSERT_VALUE(cspwire::JoinFingerprint(f.agentKey.publicKey));
    auto companionFp = ASSERT_VALUE(cspwire::JoinFingerprint(f.companionKey.publicKey));
    auto identity = ASSERT_VALUE(cspopaque::EncodeServerIdentity(f.intent.Realm, companionFp));
    setup = ASSERT_VALUE(cspopaque::GenerateServerSetup(f.intent.Realm, companionFp, identity, 1));
    binding = ASSERT_VALUE(cspopaque::BuildBinding(f.intent.Realm, agentFp, companionFp, 1,
                                                   base::Bytes(32, 0x3E), 1, setup.ID));
    auto client = testkit::OpaqueClient::ForBinding(kPassword, binding);
    auto request = ASSERT_VALUE(client.RegistrationRequest());
    auto response = ASSERT_VALUE(
        cspopaque::RegistrationResponseFor(setup.SecretBytes.view(), request, binding));
    record = ASSERT_VALUE(client.FinalizeRegistration(response)).record;
    f.offer.CredentialIdentifier = base::ByteView(binding.CredentialIdentifier);
    f.offer.ServerSetupID = base::ByteView(setup.ID);
    auto recordHash = base::crypto::Sha256(record);
    f.offer.BindingRecordHash = base::ByteView(recordHash);
  }
};

// What the companion side does after the reconciliation.
struct CompanionPlan {
  std::uint64_t status = 0;
  base::Bytes applicationTarget;  // empty: the plain committed message
};

// A login store holding the one enrolled controller: resolves every intent to
// its records with a plan of the wanted status, and keeps the commits.
class FakeStore final : public Store {
 public:
  FakeStore(Enrolled& e, std::uint64_t status) : e_(e), status_(status) {}

  base::Result<Resolution> Resolve(const LoginIntentBody& intent, base::ByteView,
                                   base::WallTime) override {
    Resolution r;
    BindingRecord& b = r.Record;
    std::copy_n(intent.LoginHandle.begin(), 32, b.LoginHandle.begin());
    b.Realm = intent.Realm;
    b.AgentPublicKey = base::ToBytes(e_.f.agentKey.publicKey);
    b.CompanionPublicID = cspidentity::PublicID(123456789);
    b.CredentialGeneration = 1;
    b.BindingRecordBytes = e_.record;
    b.OpaqueBinding = e_.binding;
    b.RegistrationRecord = base::SecretBytes(e_.record);
    b.ServerSetupSecret = e_.setup.SecretBytes.Clone();
    std::copy_n(e_.f.offer.ConsentRecordHash.begin(), 32, b.ConsentRecordHash.begin());
    std::copy_n(e_.f.offer.EffectiveGrantDigest.begin(), 32, b.EffectiveGrantDigest.begin());
    if (status_ == 1) {
      b.RecoveryEnrollmentID.fill(0x1D);
      b.RecoveryCommitNonce.fill(0x1D);
      b.RecoveryReceiptHash.fill(0x1D);
      b.RecoveryAuthorizedBytes = base::Bytes(300, 0xAE);
    }
    ChannelPlan& p = r.Plan;
    std::copy_n(e_.f.offer.AttachmentID.begin(), 32, p.AttachmentID.begin());
    std::copy_n(e_.f.offer.ChannelSlotID.begin(), 32, p.ChannelSlotID.begin());
    p.ChannelGeneration = e_.f.offer.ChannelGeneration;
    p.RecoveryStatus = status_;
    return r;
  }
  base::Error CommitChannel(const DurableCommit& commit) override {
    commits.push_back(commit);
    return {};
  }

  std::vector<DurableCommit> commits;

 private:
  Enrolled& e_;
  std::uint64_t status_;
};

struct Login {
  Enrolled e;
  std::unique_ptr<testkit::FdStream> controllerEnd, companionEnd;
  testkit::LoginDriver driver;
  std::unique_ptr<FakeStore> store;
  Login()
      : driver(e.f.agentKey.privateKey.view(), e.f.intent, e.f.companionKey.publicKey, e.binding,
               kPassword) {
    auto [a, b] = testkit::SocketPair();
    controllerEnd = std::move(a);
    companionEnd = std::move(b);
  }

  // Runs the companion on its own task and `controller` on this one; whichever
  // side fails closes its end, so the other never waits for ever.
  base::Result<testkit::LoginDriver::Outcome> Run(const CompanionPlan& plan,
                                                  testkit::LoginCompanionResult& companion,
                                                  testkit::LoginDriver* controller = nullptr) {
    if (!controller) controller = &driver;
    store = std::make_unique<FakeStore>(e, plan.status);
    testkit::LoginCompanionConfig config;
    config.Store = store.get();
    config.CompanionPrivate = e.f.companionKey.privateKey.view();
    config.BootGeneration = e.f.offer.BootGeneration;
    config.Now = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(e.f.offer.AcceptedAtMS));
    config.ApplicationTarget = plan.applicationTarget;
    std::jthread side([&] {
      companion = testkit::RunLoginCompanion(config, *companionEnd, *companionEnd);
      if (!companion.err.ok()) companionEnd->CloseWrite();
    });
    auto outcome = controller->RunToCommitted(*controllerEnd, *controllerEnd);
    if (!outcome) controllerEnd->CloseWrite();
    side.join();
    return outcome;
  }
};

TEST(LoginFlow, FullLoginThenApplicationRecordsBothWays) {
  Login l;
  testkit::LoginCompanionResult companion;
  auto outcome = l.Run({}, companion);
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 0u);
  ASSERT_TRUE(outcome->committed);
  EXPECT_EQ(outcome->committed->AttachmentID, l.e.f.offer.AttachmentID);
  EXPECT_EQ(outcome->committed->ChannelGeneration, l.e.f.offer.ChannelGeneration);
  EXPECT_TRUE(outcome->committed->ApplicationAdoptionTarget.IsNull());
  // One durable commit, bound to this login's transcript.
  ASSERT_EQ(l.store->commits.size(), 1u);
  EXPECT_EQ(l.store->commits[0].TranscriptHash, l.driver.TranscriptHash());
  EXPECT_EQ(base::ToBytes(l.store->commits[0].LoginOfferID),
            base::ToBytes(l.driver.Offer().LoginOfferID.view()));
  // The companion sent records 0 to 3 and received 0 to 2.
  EXPECT_EQ(companion.sentSequences, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(companion.receivedSequences, (std::vector<std::uint64_t>{0, 1, 2}));

  // The same channels carry the application: controller record 3, companion 4.
  ASSERT_FALSE(l.driver.SendRecord(*l.controllerEnd, base::AsBytes("app request")));
  auto up =
      ASSERT_VALUE(cspwire::ReadExpectedFrame(l.companionEnd.get(), cspwire::KindLoginSecure));
  EXPECT_EQ(testkit::SecureRecordSequence(up.Payload), 3u);
  auto request = companion.channel->Open(up.Payload);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(base::AsString(request->view()), "app request");
  auto down = ASSERT_VALUE(companion.channel->Seal(base::AsBytes("app response")));
  EXPECT_EQ(testkit::SecureRecordSequence(down), 4u);
  ASSERT_FALSE(cspwire::WriteFrame(l.companionEnd.get(), cspwire::KindLoginSecure, down));
  auto response = l.driver.ReceiveRecord(*l.controllerEnd);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(base::AsString(response->view()), "app response");
}

TEST(LoginFlow, CommittedRecoveryAndApplicationTarget) {
  Login l;
  CompanionPlan plan{1, base::ToBytes(std::string_view("https://app.example/adopt"))};
  testkit::LoginCompanionResult companion;
  auto outcome = l.Run(plan, companion);
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 1u);
  EXPECT_EQ(outcome->reconciliation.AuthorizedReceipt.size(), 300u);
  ASSERT_TRUE(outcome->committed);
  EXPECT_EQ(outcome->committed->ApplicationAdoptionTarget,
            base::NullableBytes(plan.applicationTarget));
}

TEST(LoginFlow, Status2EndsAfterTheReconciliation) {
  Login l;
  testkit::LoginCompanionResult companion;
  auto outcome = l.Run({2, {}}, companion);
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 2u);
  EXPECT_TRUE(outcome->reconciliation.DirectRetry);
  EXPECT_FALSE(outcome->ready);
  EXPECT_EQ(companion.sentSequences, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(l.store->commits.empty());
}

TEST(LoginFlow, WrongPasswordEndsBeforeKE3) {
  Login l;
  testkit::LoginDriver wrong(l.e.f.agentKey.privateKey.view(), l.e.f.intent,
                             l.e.f.companionKey.publicKey, l.e.binding,
                             base::ToBytes(std::string_view("wrong")));
  testkit::LoginCompanionResult companion;
  auto outcome = l.Run({}, companion, &wrong);
  // The controller cannot open its envelope, sends no KE3, and the companion
  // sees the stream end where KE3 should be.
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(base::Is(outcome.error(), testkit::ErrEnvelopeRecovery)) << outcome.error();
  EXPECT_TRUE(base::Is(companion.err, cspwire::ErrFrameHeaderUnavailable)) << companion.err;
}

TEST(LoginFlow, ControllerRefusesAnUntrustedCompanion) {
  Login l;
  testkit::LoginDriver driver(l.e.f.agentKey.privateKey.view(), l.e.f.intent,
                              l.e.f.otherKey.publicKey, l.e.binding, kPassword);
  testkit::LoginCompanionResult companion;
  auto outcome = l.Run({}, companion, &driver);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(base::Is(outcome.error(), testkit::ErrUnexpectedCompanion));
}

}  // namespace
}  // namespace csplogin
