// Offers and the server handshake: the offer and binding bytes against an
// independent script (testdata/bootstrap_vectors.py), the refusals the
// protocol fixes, and whole handshakes with the test client.
#include <limits>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "base/testing/scripted_random.h"
#include "companion/e2ee/handshake.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"
#include "testkit/opaque_client.h"

namespace e2ee {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kStartMS = 1767225600000;
const std::string kPassword = "00112233445566778899aabbccddeeff0011223344556677";
const std::string kRoute = "route-handle-0123456789abcdef";

testkit::KnownAnswers Vectors() {
  return testkit::KnownAnswers(std::string(QS_SOURCE_ROOT) +
                               "/companion/e2ee/testdata/bootstrap_vectors.txt");
}

std::string Str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

struct TestClocks {
  base::ManualContinuousClock channel{base::ContinuousTime::FromNanos(1'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(kStartMS)};
  std::shared_ptr<continuous::ManualClock> limit =
      std::make_shared<continuous::ManualClock>(1'000'000'000);
  Clocks clocks() { return Clocks{&wall, &channel}; }
};

OfferBinding Binding() {
  return ASSERT_VALUE(
      NewOfferBinding("relay.example:443", "companion", "key:1", "123456789", kRoute));
}

// One enrolment for the whole suite: Argon2id over 64 MiB is the slow part.
class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identities_ = new Identities(DeriveIdentities("session-1", "123456789"));
    auto enrolled = Enroll(base::AsBytes(kPassword), identities_->credentialID,
                           base::AsBytes(identities_->clientIdentity),
                           base::AsBytes(identities_->companionIdentity));
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
    credentials_ = new Credentials(std::move(*enrolled));
  }
  static void TearDownTestSuite() {
    delete credentials_;
    delete identities_;
  }

  Offer RelativeOffer(base::Duration admission = seconds(300), base::Duration session = hours(1)) {
    return ASSERT_VALUE(newRelativeOffer("session-1", "key:1", identities_->credentialID, 1,
                                         admission, Binding(), {"bootstrap"}, session,
                                         base::SystemRandom(), t_.limit, t_.wall));
  }

  // A controller with the enrolled password (or another) for `offer`'s
  // binding (or `bindingOverride`).
  struct Controller {
    base::Bytes nonce = base::SystemRandom().Draw(kClientNonceSize);
    std::unique_ptr<testkit::OpaqueClient> client;
    HandshakeBinding binding;
    std::string ke1;
  };
  Controller Start(const Offer& offer, std::string password = kPassword, int flipBindingByte = -1) {
    Controller c;
    c.binding = ASSERT_VALUE(handshakeBinding(c.nonce, "", offer, t_.wall));
    std::string json = c.binding.json;
    if (flipBindingByte >= 0) json[flipBindingByte] ^= 0x01;
    base::Bytes context(offer.Suite.begin(), offer.Suite.end());
    context.push_back(0);
    context.insert(context.end(), json.begin(), json.end());
    c.client = std::make_unique<testkit::OpaqueClient>(
        base::AsBytes(password), base::AsBytes(identities_->clientIdentity),
        base::AsBytes(identities_->companionIdentity), context, base::SystemRandom(),
        cspopaque::KsfId::kArgon2id);
    c.ke1 = base::EncodeBase64url(ASSERT_VALUE(c.client->KE1()));
    return c;
  }

  static Identities* identities_;
  static Credentials* credentials_;
  TestClocks t_;
};

Identities* Handshake::identities_ = nullptr;
Credentials* Handshake::credentials_ = nullptr;

TEST_F(Handshake, OfferAndBindingBytesEqualTheIndependentScript) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty());
  const std::string session = Str(v.Bytes("session_id"));
  base::ScriptedRandom random(v.Bytes("server_nonce"));
  auto offer = ASSERT_VALUE(newRelativeOffer(session, "key:1", v.Bytes("credential_id"), 7,
                                             seconds(300), Binding(), {"bootstrap", "exec"},
                                             hours(1), random, t_.limit, t_.wall));
  offer.ProductRelease = v.Text("server_release");
  EXPECT_EQ(base::ToHex(base::AsBytes(MarshalOffer(offer))), v.Text("offer_json"));
  auto binding = ASSERT_VALUE(
      handshakeBinding(v.Bytes("client_nonce"), v.Text("client_release"), offer, t_.wall));
  EXPECT_EQ(base::ToHex(base::AsBytes(binding.json)), v.Text("binding_json"));
  EXPECT_EQ(base::ToHex(binding.transcriptHash), v.Text("transcript_hash"));
}

TEST_F(Handshake, VersionOneOfferAndBindingLeaveOutTheEmptyMembers) {
  auto v = Vectors();
  base::ScriptedRandom random(v.Bytes("server_nonce"));
  auto offer = ASSERT_VALUE(NewOffer(Str(v.Bytes("session_id")), "key:1", v.Bytes("credential_id"),
                                     std::numeric_limits<std::uint64_t>::max(),
                                     std::numeric_limits<std::int64_t>::max(), Binding(),
                                     {"input.safety", "mobile.annotation", "bootstrap"}, random));
  EXPECT_EQ(base::ToHex(base::AsBytes(MarshalOffer(offer))), v.Text("v1_offer_json"));
  auto binding = ASSERT_VALUE(handshakeBinding(v.Bytes("client_nonce"), "", offer, t_.wall));
  EXPECT_EQ(base::ToHex(base::AsBytes(binding.json)), v.Text("v1_binding_json"));
  EXPECT_EQ(base::ToHex(binding.transcriptHash), v.Text("v1_transcript_hash"));
}

TEST_F(Handshake, OfferRefusals) {
  const base::Bytes id(32, 1);
  EXPECT_RESULT_ERROR(NewOffer("s", "key:1", id, 1, kStartMS, Binding(), {}), ErrBoundedOffer);
  EXPECT_RESULT_ERROR(NewOffer("s", "key:1", id, 1, kStartMS, Binding(), {"exec", "exec"}),
                      ErrOfferCategory);
  EXPECT_RESULT_ERROR(NewOffer("s", "key:1", id, 1, kStartMS, Binding(), {"Exec"}),
                      ErrOfferCategory);
  EXPECT_RESULT_ERROR(NewOffer("s", "key:2", id, 1, kStartMS, Binding(), {"exec"}),
                      ErrBoundedOffer);
  EXPECT_RESULT_ERROR(NewOffer("s", "key:1", base::Bytes(15), 1, kStartMS, Binding(), {"exec"}),
                      ErrBoundedOffer);
  EXPECT_RESULT_ERROR(NewOffer("s", "key:1", id, 0, kStartMS, Binding(), {"exec"}),
                      ErrBoundedOffer);
  EXPECT_RESULT_ERROR(NewOffer("", "key:1", id, 1, kStartMS, Binding(), {"exec"}), ErrBoundedOffer);
  auto relative = [&](base::Duration admission, base::Duration session) {
    return newRelativeOffer("s", "key:1", id, 1, admission, Binding(), {"exec"}, session,
                            base::SystemRandom(), t_.limit, t_.wall);
  };
  EXPECT_RESULT_ERROR(relative(seconds(1), hours(8) + milliseconds(1)), ErrRelativeLifetime);
  EXPECT_RESULT_ERROR(relative(seconds(1), std::chrono::microseconds(1500)), ErrRelativeLifetime);
  EXPECT_RESULT_ERROR(relative(seconds(0), hours(1)), ErrRelativeLifetime);
  EXPECT_TRUE(relative(seconds(1), hours(8)).has_value());

  auto v1 = ASSERT_VALUE(NewOffer("s", "key:1", id, 1, kStartMS + 1, Binding(), {"exec"}));
  EXPECT_RESULT_ERROR(RelativeAdmissionContext(v1, base::Context::Background()),
                      ErrRelativeAdmission);
  EXPECT_EQ(RelativeAdmissionRemaining(v1), base::Duration::zero());
  EXPECT_TRUE(serverAdmissionCurrent(v1, t_.wall));
  t_.wall.Advance(milliseconds(1));
  EXPECT_FALSE(serverAdmissionCurrent(v1, t_.wall));
}

TEST_F(Handshake, RelativeAdmissionEndsWithItsLimit) {
  Offer offer = RelativeOffer(seconds(300));
  EXPECT_EQ(offer.ExpiresAtUnixMS, kStartMS + 300'000);
  EXPECT_EQ(RelativeAdmissionRemaining(offer), seconds(300));
  auto admission = ASSERT_VALUE(RelativeAdmissionContext(offer, base::Context::Background()));
  t_.limit->Advance(seconds(299));
  EXPECT_FALSE(admission.ctx.Done());
  t_.wall.Advance(hours(1));  // the wall clock has no say in a relative offer
  EXPECT_TRUE(serverAdmissionCurrent(offer, t_.wall));
  t_.limit->Advance(seconds(1));  // runs the limit's watcher before it returns
  EXPECT_TRUE(admission.ctx.Done());
  EXPECT_FALSE(serverAdmissionCurrent(offer, t_.wall));
  EXPECT_EQ(RelativeAdmissionRemaining(offer), base::Duration::zero());
  admission.cancel();
}

TEST_F(Handshake, SessionLifetimeBoundOfTheBinding) {
  Offer offer = RelativeOffer();
  const base::Bytes nonce(32, 3);
  offer.SessionLifetimeMS = 28800001;
  EXPECT_RESULT_ERROR(handshakeBinding(nonce, "", offer, t_.wall), ErrInvalidOffer);
  offer.SessionLifetimeMS = 28800000;
  EXPECT_TRUE(handshakeBinding(nonce, "", offer, t_.wall).has_value());
  EXPECT_RESULT_ERROR(handshakeBinding(base::Bytes(31), "", offer, t_.wall), ErrInvalidOffer);
  EXPECT_RESULT_ERROR(handshakeBinding(nonce, "not base64!", offer, t_.wall), ErrClientRelease);
  EXPECT_RESULT_ERROR(
      handshakeBinding(nonce, base::EncodeBase64url(base::Bytes(8193)), offer, t_.wall),
      ErrClientRelease);
  EXPECT_TRUE(handshakeBinding(nonce, base::EncodeBase64url(base::Bytes(8192)), offer, t_.wall)
                  .has_value());
  offer.ProductRelease = base::EncodeBase64url(base::Bytes(8193));
  EXPECT_RESULT_ERROR(handshakeBinding(nonce, "", offer, t_.wall), ErrServerRelease);
}

TEST_F(Handshake, CompletesIntoTwoEndsOfOneChannel) {
  Offer offer = RelativeOffer();
  Controller c = Start(offer);
  auto started = ASSERT_VALUE(
      StartServer(credentials_, base::EncodeBase64url(c.nonce), c.ke1, "", offer, t_.clocks()));
  EXPECT_EQ(started.handshake.binding(), c.binding.json);
  auto login = ASSERT_VALUE(c.client->KE3(ASSERT_VALUE(decodeBounded(started.ke2, 4096))));
  auto channel = ASSERT_VALUE(started.handshake.Finish(base::EncodeBase64url(login.ke3)));

  auto controller = ASSERT_VALUE(
      deriveChannel(login.sessionKey.view(), c.binding.transcriptHash, true, t_.channel, t_.wall));
  ASSERT_FALSE(controller->BindSessionForDuration("session-1", {"bootstrap"}, hours(1)));
  Frame request = ASSERT_VALUE(controller->Seal("r1", "bootstrap", kStartMS, base::AsBytes("hi")));
  EXPECT_EQ(Str(base::ToBytes(ASSERT_VALUE(channel->Open(request)).view())), "hi");
  Frame answer = ASSERT_VALUE(channel->Seal("r1", "bootstrap", kStartMS, base::AsBytes("ok")));
  EXPECT_EQ(Str(base::ToBytes(ASSERT_VALUE(controller->Open(answer)).view())), "ok");
  // The channel lives for the offer's session lifetime on the continuous clock.
  t_.channel.Advance(hours(1));
  EXPECT_RESULT_ERROR(channel->Seal("r2", "bootstrap", kStartMS, {}), ErrSessionExpired);

  EXPECT_RESULT_ERROR(started.handshake.Finish(base::EncodeBase64url(login.ke3)),
                      ErrHandshakeUnavailable);
}

TEST_F(Handshake, CompletesWithReleasesOfTheLargestSize) {
  // The context then carries the whole offer and both releases, far above the
  // link login's 2048-byte context bound.
  Offer offer = RelativeOffer();
  offer.ProductRelease = base::EncodeBase64url(base::Bytes(kMaxProductReleaseSize, 0xab));
  const std::string clientRelease =
      base::EncodeBase64url(base::Bytes(kMaxProductReleaseSize, 0xcd));
  base::Bytes nonce = base::SystemRandom().Draw(kClientNonceSize);
  auto binding = ASSERT_VALUE(handshakeBinding(nonce, clientRelease, offer, t_.wall));
  EXPECT_GT(binding.json.size(), 2 * 10900u);
  base::Bytes context(offer.Suite.begin(), offer.Suite.end());
  context.push_back(0);
  context.insert(context.end(), binding.json.begin(), binding.json.end());
  testkit::OpaqueClient client(base::AsBytes(kPassword), base::AsBytes(identities_->clientIdentity),
                               base::AsBytes(identities_->companionIdentity), context,
                               base::SystemRandom(), cspopaque::KsfId::kArgon2id);
  const std::string ke1 = base::EncodeBase64url(ASSERT_VALUE(client.KE1()));
  auto started = ASSERT_VALUE(StartServer(credentials_, base::EncodeBase64url(nonce), ke1,
                                          clientRelease, offer, t_.clocks()));
  auto login = ASSERT_VALUE(client.KE3(ASSERT_VALUE(decodeBounded(started.ke2, 4096))));
  EXPECT_TRUE(started.handshake.Finish(base::EncodeBase64url(login.ke3)).has_value());
}

TEST_F(Handshake, OneChangedByteOfTheBindingFails) {
  Offer offer = RelativeOffer();
  Controller c = Start(offer, kPassword, /*flipBindingByte=*/40);
  auto started = ASSERT_VALUE(
      StartServer(credentials_, base::EncodeBase64url(c.nonce), c.ke1, "", offer, t_.clocks()));
  EXPECT_RESULT_ERROR(c.client->KE3(ASSERT_VALUE(decodeBounded(started.ke2, 4096))),
                      cspopaque::ErrServerAuthentication);
  started.handshake.Abort();
  EXPECT_RESULT_ERROR(started.handshake.Finish(base::EncodeBase64url(base::Bytes(64))),
                      ErrHandshakeUnavailable);
}

TEST_F(Handshake, AWrongClientMacIsAuthenticationFailed) {
  Offer offer = RelativeOffer();
  Controller c = Start(offer, "ffffffffffffffffffffffffffffffffffffffffffffffff");
  auto started = ASSERT_VALUE(
      StartServer(credentials_, base::EncodeBase64url(c.nonce), c.ke1, "", offer, t_.clocks()));
  // An honest client with the wrong password stops at the envelope.
  EXPECT_RESULT_ERROR(c.client->KE3(ASSERT_VALUE(decodeBounded(started.ke2, 4096))),
                      testkit::ErrEnvelopeRecovery);
  // A malformed ke3 leaves the handshake pending; a guessed MAC ends it.
  EXPECT_RESULT_ERROR(started.handshake.Finish("!"), ErrBoundedValue);
  EXPECT_RESULT_ERROR(started.handshake.Finish(base::EncodeBase64url(c.client->GuessedKE3())),
                      ErrAuthentication);
  EXPECT_RESULT_ERROR(started.handshake.Finish(base::EncodeBase64url(c.client->GuessedKE3())),
                      ErrHandshakeUnavailable);
}

TEST_F(Handshake, FinishAfterTheAdmissionLimitIsExpiredEvenWithACorrectKE3) {
  Offer offer = RelativeOffer(seconds(300));
  Offer copy = offer;  // copies share the limit
  Controller c = Start(offer);
  auto started = ASSERT_VALUE(
      StartServer(credentials_, base::EncodeBase64url(c.nonce), c.ke1, "", copy, t_.clocks()));
  auto login = ASSERT_VALUE(c.client->KE3(ASSERT_VALUE(decodeBounded(started.ke2, 4096))));
  EXPECT_TRUE(serverAdmissionCurrent(offer));
  t_.limit->Advance(seconds(300));
  EXPECT_FALSE(serverAdmissionCurrent(offer));
  EXPECT_RESULT_ERROR(started.handshake.Finish(base::EncodeBase64url(login.ke3)),
                      ErrHandshakeExpired);
  EXPECT_RESULT_ERROR(started.handshake.Finish(base::EncodeBase64url(login.ke3)),
                      ErrHandshakeUnavailable);
  EXPECT_RESULT_ERROR(
      StartServer(credentials_, base::EncodeBase64url(c.nonce), c.ke1, "", offer, t_.clocks()),
      ErrOfferExpired);
}

TEST_F(Handshake, StartRefusals) {
  Offer offer = RelativeOffer();
  Controller c = Start(offer);
  const std::string nonce = base::EncodeBase64url(c.nonce);
  EXPECT_RESULT_ERROR(StartServer(nullptr, nonce, c.ke1, "", offer, t_.clocks()),
                      ErrCredentialsRequired);
  // Another credential is refused before the (here invalid) nonce is read.
  Offer other = offer;
  other.CredentialID = base::EncodeBase64url(base::Bytes(32, 9));
  EXPECT_RESULT_ERROR(StartServer(credentials_, "bad nonce", c.ke1, "", other, t_.clocks()),
                      ErrCredentialBinding);
  EXPECT_RESULT_ERROR(StartServer(credentials_, "bad nonce", c.ke1, "", offer, t_.clocks()),
                      ErrFixedSizeValue);
  EXPECT_RESULT_ERROR(StartServer(credentials_, nonce, "", "", offer, t_.clocks()),
                      ErrAuthentication);
  EXPECT_RESULT_ERROR(StartServer(credentials_, nonce, base::EncodeBase64url(base::Bytes(96, 0)),
                                  "", offer, t_.clocks()),
                      ErrAuthentication);
}

TEST_F(Handshake, CredentialsWithoutARecordAnswerFromAFakeRecord) {
  Offer offer = RelativeOffer();
  Credentials noRecord;
  noRecord.ServerKeyMaterial = credentials_->ServerKeyMaterial.Clone();
  noRecord.CredentialID = credentials_->CredentialID;
  noRecord.ClientIdentity = credentials_->ClientIdentity;
  noRecord.CompanionIdentity = credentials_->CompanionIdentity;
  Controller c = Start(offer);
  auto started = ASSERT_VALUE(
      StartServer(&noRecord, base::EncodeBase64url(c.nonce), c.ke1, "", offer, t_.clocks()));
  auto ke2 = ASSERT_VALUE(decodeBounded(started.ke2, 4096));
  EXPECT_EQ(ke2.size(), cspopaque::kKE2Size);
  EXPECT_RESULT_ERROR(c.client->KE3(ke2), testkit::ErrEnvelopeRecovery);
}

TEST_F(Handshake, VersionOneOfferBindsUntilItsExpiry) {
  auto offer = ASSERT_VALUE(NewOffer("session-1", "key:1", identities_->credentialID, 1,
                                     kStartMS + 60'000, Binding(), {"bootstrap"}));
  Controller c = Start(offer);
  auto started = ASSERT_VALUE(
      StartServer(credentials_, base::EncodeBase64url(c.nonce), c.ke1, "", offer, t_.clocks()));
  auto login = ASSERT_VALUE(c.client->KE3(ASSERT_VALUE(decodeBounded(started.ke2, 4096))));
  auto channel = ASSERT_VALUE(started.handshake.Finish(base::EncodeBase64url(login.ke3)));
  t_.wall.Advance(hours(1));  // measured on the continuous clock once bound
  EXPECT_TRUE(channel->Seal("r", "bootstrap", kStartMS, {}).has_value());
  t_.channel.Advance(seconds(60));
  EXPECT_RESULT_ERROR(channel->Seal("r", "bootstrap", kStartMS, {}), ErrSessionExpired);
}

TEST(Enrollment, Refusals) {
  const base::Bytes id(16, 1);
  EXPECT_RESULT_ERROR(Enroll(base::AsBytes("short"), id, base::AsBytes("a"), base::AsBytes("c")),
                      ErrEnrollmentMaterial);
  EXPECT_RESULT_ERROR(Enroll(base::Bytes(1025, 'p'), id, base::AsBytes("a"), base::AsBytes("c")),
                      ErrEnrollmentMaterial);
  EXPECT_RESULT_ERROR(
      Enroll(base::AsBytes("password"), base::Bytes(15), base::AsBytes("a"), base::AsBytes("c")),
      ErrEnrollmentMaterial);
  EXPECT_RESULT_ERROR(Enroll(base::AsBytes("password"), id, {}, base::AsBytes("c")),
                      ErrEnrollmentMaterial);
  EXPECT_RESULT_ERROR(Enroll(base::AsBytes("password"), id, base::AsBytes("a"), {}),
                      ErrEnrollmentMaterial);
}

}  // namespace
}  // namespace e2ee
