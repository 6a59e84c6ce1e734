#include "testkit/login_fixture.h"

#include "base/hash.h"
#include "companion/cspwire/join.h"
#include "testkit/must.h"

namespace testkit {
namespace {

base::Bytes Sign(const base::crypto::Ed25519KeyPair& key, std::string_view label,
                 base::ByteView body) {
  auto sig = TESTKIT_MUST(base::crypto::Ed25519Sign(
      key.privateKey.view(), cspwire::signedBytes(base::AsBytes(label), body)));
  return base::Bytes(sig.begin(), sig.end());
}

base::NullableBytes Fingerprint(const std::array<std::uint8_t, 32>& pub) {
  auto fp = TESTKIT_MUST(cspwire::JoinFingerprint(pub));
  return base::NullableBytes(base::ByteView(fp));
}

}  // namespace

LoginFixture::LoginFixture()
    : agentKey(base::crypto::Ed25519Generate(random)),
      companionKey(base::crypto::Ed25519Generate(random)),
      otherKey(base::crypto::Ed25519Generate(random)) {
  const std::uint64_t now = 1767225600000;  // 2026-01-01
  intent.Version = 1;
  intent.Profile = std::string(csplogin::kLoginProfile);
  intent.Suite = std::string(csplogin::kLoginSuite);
  intent.Realm = "test.realm";
  intent.LoginIntentID = random.Draw(32);
  intent.IssuedAtMS = now;
  intent.ExpiresAtMS = now + 120000;
  intent.CompanionPublicID = "123456789";
  intent.AgentPublicID = "987654321";
  intent.AgentDisplayName = "Support Phone";
  intent.AgentPublicKey = base::ByteView(agentKey.publicKey);
  intent.AgentFingerprint = Fingerprint(agentKey.publicKey);
  intent.AgentNonce = random.Draw(32);
  intent.LoginHandle = random.Draw(32);
  intent.RequestedGrantDigest = random.Draw(32);
  intent.AttachmentHint = base::NullableBytes::Empty();
  intent.RecoveryEnrollmentID = base::NullableBytes::Empty();
  intent.RecoveryCommitNonce = base::NullableBytes::Empty();
  intent.RecoveryReceiptHash = base::NullableBytes::Empty();
  intent.ChannelSlotHint = base::NullableBytes::Empty();

  offer.Version = 1;
  offer.Profile = intent.Profile;
  offer.Suite = intent.Suite;
  offer.Realm = intent.Realm;
  offer.LoginIntentID = intent.LoginIntentID;
  offer.LoginOfferID = random.Draw(32);
  offer.AcceptedAtMS = now + 1000;
  offer.ExpiresAtMS = now + 60000;
  offer.CompanionPublicID = intent.CompanionPublicID;
  offer.AgentPublicID = intent.AgentPublicID;
  offer.CompanionDisplayName = "Workstation";
  offer.CompanionPublicKey = base::ByteView(companionKey.publicKey);
  offer.CompanionFingerprint = Fingerprint(companionKey.publicKey);
  offer.CompanionNonce = random.Draw(32);
  offer.BootGeneration = random.Draw(16);
  offer.CredentialIdentifier = random.Draw(32);
  offer.CredentialGeneration = 1;
  offer.BindingRecordHash = random.Draw(32);
  offer.ServerSetupGeneration = 1;
  offer.ServerSetupID = random.Draw(32);
  offer.ConsentRecordHash = random.Draw(32);
  offer.EffectiveGrantDigest = random.Draw(32);
  offer.AttachmentID = random.Draw(32);
  offer.ChannelGeneration = 1;
  offer.LocalYRequired = false;
  offer.ChannelSlotID = random.Draw(32);
  RebindOffer();
}

void LoginFixture::RebindOffer() {
  auto digest = base::crypto::Sha256(IntentBody());
  offer.LoginIntentBodySHA256 = base::ByteView(digest);
}

base::Bytes LoginFixture::IntentBody() const { return TESTKIT_MUST(cspwire::Marshal(intent)); }

base::Bytes LoginFixture::SignIntentBody(base::ByteView body) const {
  return Sign(agentKey, csplogin::kLoginIntentSigningLabel, body);
}

base::Bytes LoginFixture::SignWithOtherKey(base::ByteView body, std::string_view label) const {
  return Sign(otherKey, label, body);
}

base::Bytes LoginFixture::IntentEnvelope() const {
  base::Bytes body = IntentBody();
  base::Bytes sig = SignIntentBody(body);
  return TESTKIT_MUST(cspwire::Marshal(cspwire::Envelope{std::move(body), std::move(sig)}));
}

}  // namespace testkit
