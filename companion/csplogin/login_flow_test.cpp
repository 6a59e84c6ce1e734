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
#include "companion/cspopaque/login_server.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"
#include "testkit/login_driver.h"
#include "testkit/login_fixture.h"
#include "testkit/opaque_client.h"
#include "testkit/socketpair.h"

namespace csplogin {
namespace {

const base::Bytes kPassword = base::ToBytes(std::string_view("correct horse battery staple"));

std::uint64_t SequenceOf(base::ByteView payload) {
  std::uint64_t v = 0;
  for (int i = 38; i < 46; ++i) v = v << 8 | payload[i];
  return v;
}

// The companion's stored state for one enrolled controller.
struct Enrolled {
  testkit::LoginFixture f;
  cspopaque::ServerSetup setup;
  cspopaque::Binding binding;
  base::Bytes record;

  Enrolled() {
    auto agentFp = cspwire::JoinFingerprint(f.agentKey.publicKey).value();
    auto companionFp = cspwire::JoinFingerprint(f.companionKey.publicKey).value();
    auto identity = cspopaque::EncodeServerIdentity(f.intent.Realm, companionFp).value();
    setup = cspopaque::GenerateServerSetup(f.intent.Realm, companionFp, identity, 1).value();
    binding = cspopaque::BuildBinding(f.intent.Realm, agentFp, companionFp, 1,
                                      base::Bytes(32, 0x3E), 1, setup.ID)
                  .value();
    auto client = testkit::OpaqueClient::ForBinding(kPassword, binding);
    auto request = client.RegistrationRequest().value();
    auto response =
        cspopaque::RegistrationResponseFor(setup.SecretBytes.view(), request, binding).value();
    record = client.FinalizeRegistration(response).value().record;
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

struct CompanionResult {
  base::Error err;
  std::unique_ptr<SecureChannel> channel;
  std::vector<std::uint64_t> sentSequences, receivedSequences;
};

// The companion's half of the login, in the order the login flow runs it.
CompanionResult RunCompanion(Enrolled& e, const CompanionPlan& plan, base::Reader& in,
                             base::Writer& out) {
  CompanionResult res;
  auto fail = [&](base::Error err) {
    res.err = std::move(err);
    if (res.channel) res.channel->Close();
    return std::move(res);
  };
  auto intentFrame = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginIntent);
  if (!intentFrame) return fail(intentFrame.error());
  auto intent = DecodeLoginIntent(intentFrame->Payload);
  if (!intent) return fail(intent.error());
  // The stored controller key, not the one the intent brings, is what counts.
  if (!base::crypto::ConstantTimeEqual(intent->body.AgentPublicKey, e.f.agentKey.publicKey))
    return fail(base::Error::New("unknown controller"));
  LoginOfferBody offer = e.f.offer;
  offer.LoginIntentID = intent->body.LoginIntentID;
  auto digest = base::crypto::Sha256(intent->envelope.Body);
  offer.LoginIntentBodySHA256 = base::ByteView(digest);
  auto offerBytes = EncodeLoginOffer(offer, intent->body, intent->envelope.Body,
                                     e.f.companionKey.privateKey.view());
  if (!offerBytes) return fail(offerBytes.error());
  auto selfCheck = DecodeLoginOffer(*offerBytes, intent->body, intent->envelope.Body);
  if (!selfCheck) return fail(selfCheck.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginOffer, *offerBytes))
    return fail(err);

  auto ke1 = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginKE1);
  if (!ke1) return fail(ke1.error());
  auto server = cspopaque::NewLoginServer(e.setup.SecretBytes.view(), e.record, e.binding);
  if (!server) return fail(server.error());
  if (!base::crypto::ConstantTimeEqual(server->ID, offer.ServerSetupID))
    return fail(base::Error::New("server setup changed"));
  auto ke2 = server->server->KE2(e.binding, e.record, ke1->Payload);
  if (!ke2) return fail(ke2.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginKE2, *ke2)) return fail(err);
  auto ke3 = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginKE3);
  if (!ke3) return fail(ke3.error());
  auto secret = server->server->Finish(ke3->Payload);
  if (!secret) return fail(secret.error());
  auto hash = Transcript(intent->envelope.Body, intent->envelope.Signature, ke1->Payload,
                         selfCheck->envelope.Body, selfCheck->envelope.Signature, *ke2,
                         ke3->Payload, e.binding.ClientIdentity, e.binding.ServerIdentity,
                         e.binding.Context);
  if (!hash) return fail(hash.error());
  auto keys = Derive(secret->view(), *hash);
  secret->Clear();
  if (!keys) return fail(keys.error());
  auto channel = NewSecureChannel(kRoleTarget, *hash, *keys);
  if (!channel) return fail(channel.error());
  res.channel = std::move(*channel);

  auto receive = [&]() -> base::Result<base::SecretBytes> {
    auto frame = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginSecure);
    if (!frame) return base::Fail(frame.error());
    res.receivedSequences.push_back(SequenceOf(frame->Payload));
    return res.channel->Open(frame->Payload);
  };
  auto send = [&](base::ByteView plaintext) -> base::Error {
    auto payload = res.channel->Seal(plaintext);
    if (!payload) return payload.error();
    res.sentSequences.push_back(SequenceOf(*payload));
    return cspwire::WriteFrame(&out, cspwire::KindLoginSecure, *payload);
  };
  base::ByteView companionKey = keys->CompanionConfirmation.view();
  base::ByteView agentKey = keys->AgentConfirmation.view();

  auto ba = receive();
  if (!ba) return fail(ba.error());
  if (base::Error err = VerifyBind(kRoleController, ba->view(), *hash, e.f.agentKey.publicKey))
    return fail(err);
  auto bc = EncodeBind(kRoleTarget, *hash, e.f.companionKey.privateKey.view());
  if (!bc) return fail(bc.error());
  if (base::Error err = send(*bc)) return fail(err);
  auto fa = receive();
  if (!fa) return fail(fa.error());
  if (base::Error err = VerifyAgentFinished(agentKey, fa->view(), *hash, ba->view(), *bc))
    return fail(err);

  base::Result<base::Bytes> r = base::Fail("no reconciliation");
  const base::Bytes id32(32, 0x1D);
  if (plan.status == 2)
    r = EncodeDirectStatus2Reconciliation(companionKey, *hash, ba->view(), *bc, fa->view(),
                                          base::Bytes(48, 0xC2));
  else if (plan.status == 1)
    r = EncodeReconciliation(companionKey, *hash, ba->view(), *bc, fa->view(), 1, id32, id32,
                             id32, base::Bytes(300, 0xAE));
  else
    r = EncodeReconciliation(companionKey, *hash, ba->view(), *bc, fa->view(), 0, {}, {}, {}, {});
  if (!r) return fail(r.error());
  if (base::Error err = send(*r)) return fail(err);
  if (plan.status == 2) {
    res.channel->Close();  // the login ends; the controller retries as a new one
    return res;
  }

  auto y = EncodeCompanionReady(companionKey, *hash, ba->view(), *bc, fa->view(), *r,
                                offer.ConsentRecordHash, offer.EffectiveGrantDigest);
  if (!y) return fail(y.error());
  if (base::Error err = send(*y)) return fail(err);
  auto ka = receive();
  if (!ka) return fail(ka.error());
  if (base::Error err =
          VerifyAgentAck(agentKey, ka->view(), *hash, ba->view(), *bc, fa->view(), *r, *y))
    return fail(err);
  CommittedChannel committed{offer.AttachmentID, offer.ChannelSlotID, offer.ChannelGeneration,
                             offer.ConsentRecordHash, offer.EffectiveGrantDigest};
  base::Result<base::Bytes> message =
      plan.applicationTarget.empty()
          ? EncodeCompanionCommitted(companionKey, *hash, ba->view(), *bc, fa->view(), *r, *y,
                                     ka->view(), committed)
          : EncodeCompanionCommittedWithApplication(
                companionKey, *hash, ba->view(), *bc, fa->view(), *r, *y, ka->view(), committed,
                plan.applicationTarget, base::crypto::Sha256(plan.applicationTarget));
  if (!message) return fail(message.error());
  if (base::Error err = send(*message)) return fail(err);
  return res;
}

struct Login {
  Enrolled e;
  std::unique_ptr<testkit::FdStream> controllerEnd, companionEnd;
  testkit::LoginDriver driver;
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
                                                  CompanionResult& companion,
                                                  testkit::LoginDriver* controller = nullptr) {
    if (!controller) controller = &driver;
    std::jthread side([&] {
      companion = RunCompanion(e, plan, *companionEnd, *companionEnd);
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
  CompanionResult companion;
  auto outcome = l.Run({}, companion);
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 0u);
  ASSERT_TRUE(outcome->committed);
  EXPECT_EQ(outcome->committed->AttachmentID, l.e.f.offer.AttachmentID);
  EXPECT_EQ(outcome->committed->ChannelGeneration, l.e.f.offer.ChannelGeneration);
  EXPECT_TRUE(outcome->committed->ApplicationAdoptionTarget.IsNull());
  // The companion sent records 0 to 3 and received 0 to 2.
  EXPECT_EQ(companion.sentSequences, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(companion.receivedSequences, (std::vector<std::uint64_t>{0, 1, 2}));

  // The same channels carry the application: controller record 3, companion 4.
  ASSERT_FALSE(l.driver.SendRecord(*l.controllerEnd, base::AsBytes("app request")));
  auto up = cspwire::ReadExpectedFrame(l.companionEnd.get(), cspwire::KindLoginSecure).value();
  EXPECT_EQ(SequenceOf(up.Payload), 3u);
  auto request = companion.channel->Open(up.Payload);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(base::AsString(request->view()), "app request");
  auto down = companion.channel->Seal(base::AsBytes("app response")).value();
  EXPECT_EQ(SequenceOf(down), 4u);
  ASSERT_FALSE(cspwire::WriteFrame(l.companionEnd.get(), cspwire::KindLoginSecure, down));
  auto response = l.driver.ReceiveRecord(*l.controllerEnd);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(base::AsString(response->view()), "app response");
}

TEST(LoginFlow, CommittedRecoveryAndApplicationTarget) {
  Login l;
  CompanionPlan plan{1, base::ToBytes(std::string_view("https://app.example/adopt"))};
  CompanionResult companion;
  auto outcome = l.Run(plan, companion);
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 1u);
  EXPECT_EQ(outcome->reconciliation.AuthorizedReceipt.size(), 300u);
  ASSERT_TRUE(outcome->committed);
  EXPECT_EQ(outcome->committed->ApplicationAdoptionTarget, base::NullableBytes(plan.applicationTarget));
}

TEST(LoginFlow, Status2EndsAfterTheReconciliation) {
  Login l;
  CompanionResult companion;
  auto outcome = l.Run({2, {}}, companion);
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 2u);
  EXPECT_TRUE(outcome->reconciliation.DirectRetry);
  EXPECT_FALSE(outcome->ready);
  EXPECT_EQ(companion.sentSequences, (std::vector<std::uint64_t>{0, 1}));
}

TEST(LoginFlow, WrongPasswordEndsBeforeKE3) {
  Login l;
  testkit::LoginDriver wrong(l.e.f.agentKey.privateKey.view(), l.e.f.intent,
                             l.e.f.companionKey.publicKey, l.e.binding,
                             base::ToBytes(std::string_view("wrong")));
  CompanionResult companion;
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
  CompanionResult companion;
  auto outcome = l.Run({}, companion, &driver);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(base::Is(outcome.error(), testkit::ErrUnexpectedCompanion));
}

}  // namespace
}  // namespace csplogin
