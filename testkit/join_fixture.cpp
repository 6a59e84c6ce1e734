#include "testkit/join_fixture.h"

#include "base/hash.h"
#include "testkit/must.h"

namespace testkit {
namespace {

base::Bytes Sign(const base::crypto::Ed25519KeyPair& key, std::string_view label,
                 base::ByteView body) {
  auto sig = TESTKIT_MUST(base::crypto::Ed25519Sign(
      key.privateKey.view(), cspwire::signedBytes(base::AsBytes(label), body)));
  return base::Bytes(sig.begin(), sig.end());
}

}  // namespace

JoinFixture::JoinFixture() : JoinFixture(1767225600000) {}  // 2026-01-01

JoinFixture::JoinFixture(std::uint64_t nowMS)
    : agentKey(base::crypto::Ed25519Generate(random)),
      companionKey(base::crypto::Ed25519Generate(random)),
      otherKey(base::crypto::Ed25519Generate(random)) {
  const std::uint64_t now = nowMS;
  auto fingerprint = [](const auto& pub) {
    auto fp = TESTKIT_MUST(cspwire::JoinFingerprint(pub));
    return base::NullableBytes(base::ByteView(fp));
  };
  intent.Version = 1;
  intent.Profile = std::string(cspwire::kJoinProfile);
  intent.Suite = std::string(cspwire::kJoinSuite);
  intent.Realm = "test.realm";
  intent.IntentID = random.Draw(32);
  intent.IssuedAtMS = now;
  intent.ExpiresAtMS = now + 120000;
  intent.CompanionPublicID = "123456789";
  intent.AgentPublicID = "987654321";
  intent.AgentDisplayName = "Support Phone";
  intent.Role = std::string(cspwire::kJoinControllerRole);
  intent.AgentPublicKey = base::ByteView(agentKey.publicKey);
  intent.AgentFingerprint = fingerprint(agentKey.publicKey);
  intent.AgentNonce = random.Draw(32);
  intent.RequestedGrantDigest = random.Draw(32);
  intent.AgentGeneration = 1;
  intent.AgentRegisteredAtMS = now - 86400000;
  intent.Mode = std::string(cspwire::kJoinModeEnroll);

  offer.Version = 1;
  offer.Profile = intent.Profile;
  offer.Suite = intent.Suite;
  offer.Realm = intent.Realm;
  offer.IntentID = intent.IntentID;
  offer.OfferID = random.Draw(32);
  offer.AcceptedAtMS = now + 1000;
  offer.ExpiresAtMS = now + 60000;
  offer.CompanionPublicID = intent.CompanionPublicID;
  offer.AgentPublicID = intent.AgentPublicID;
  offer.CompanionDisplayName = "Workstation";
  offer.Role = std::string(cspwire::kJoinCompanionRole);
  offer.CompanionPublicKey = base::ByteView(companionKey.publicKey);
  offer.CompanionFingerprint = fingerprint(companionKey.publicKey);
  offer.CompanionNonce = random.Draw(32);
  offer.BootGeneration = random.Draw(16);
  offer.RequestedGrantDigest = intent.RequestedGrantDigest;
  offer.EffectiveGrantDigest = random.Draw(32);
  auto digest = base::crypto::Sha256(TESTKIT_MUST(cspwire::Marshal(intent)));
  offer.JoinIntentBodySHA256 = base::ByteView(digest);
  offer.CompanionGeneration = 3;
  offer.CompanionRegisteredAtMS = now - 3600000;
  offer.Mode = intent.Mode;
}

base::Bytes JoinFixture::SignIntentBody(base::ByteView body) const {
  return Sign(agentKey, cspwire::kJoinIntentSigningLabel, body);
}

base::Bytes JoinFixture::SignWithOtherKey(base::ByteView body) const {
  return Sign(otherKey, cspwire::kJoinIntentSigningLabel, body);
}

base::Bytes JoinFixture::IntentEnvelope() const {
  base::Bytes body = TESTKIT_MUST(cspwire::Marshal(intent));
  base::Bytes sig = SignIntentBody(body);
  return TESTKIT_MUST(cspwire::Marshal(cspwire::Envelope{std::move(body), std::move(sig)}));
}

cspidentity::Binding JoinFixture::CompanionBinding() const {
  return TESTKIT_MUST(cspidentity::NewBinding(
      cspidentity::Realm(offer.Realm), "companion", cspidentity::PublicID(123456789),
      offer.CompanionDisplayName, offer.CompanionGeneration, companionKey.publicKey,
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(offer.CompanionRegisteredAtMS))));
}

cspidentity::Binding JoinFixture::AgentBinding() const {
  return TESTKIT_MUST(cspidentity::NewBinding(
      cspidentity::Realm(intent.Realm), "agent", cspidentity::PublicID(987654321),
      intent.AgentDisplayName, intent.AgentGeneration, agentKey.publicKey,
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(intent.AgentRegisteredAtMS))));
}

}  // namespace testkit
