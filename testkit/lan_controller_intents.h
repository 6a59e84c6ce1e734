// The intents a controller sends (tests only): its Join intent for a
// companion, asking for a grant and naming its "qs-link" release (directly on
// the LAN, or through the product relay), and the Login intent that follows
// an enrolment over that Join.
//
//   auto intent = testkit::LANJoinIntent(trust, controller, companion, grant, nowMS);
//   testkit::JoinAgent join(trust.Key("controller-a").privateKey.view(), intent);
//   ... join and enrol ...
//   auto login = testkit::LANLoginIntent(intent, enroll, nowMS);
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/random.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplogin/login.h"
#include "companion/cspwire/join.h"
#include "testkit/enroll_agent.h"
#include "testkit/trust_factory.h"

namespace testkit {

// A fresh intent ID and nonce for each Join, as a controller draws them: the
// companion takes an intent ID once, so a Join that repeats one (after a
// refused or abandoned Join) is refused at its offer.
inline void FreshJoinIntentIdentifiers(cspwire::JoinIntentBody& intent) {
  intent.IntentID = base::NullableBytes(base::SystemRandom().Draw(32));
  intent.AgentNonce = base::NullableBytes(base::SystemRandom().Draw(32));
}

// The trust factory's Join intent from `controller` to `companion` at
// `nowMS`, with a fresh intent ID and nonce, asking for `grantDigest` and
// carrying the manufacturer's "qs-link" release.
inline cspwire::JoinIntentBody LANJoinIntent(TrustFactory& trust,
                                             const cspidentity::Binding& controller,
                                             const cspidentity::Binding& companion,
                                             base::ByteView grantDigest, std::uint64_t nowMS) {
  auto intent = trust.JoinIntent(controller, companion, nowMS);
  FreshJoinIntentIdentifiers(intent);
  intent.RequestedGrantDigest = base::NullableBytes(grantDigest);
  intent.AgentProductRelease = base::NullableBytes(trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-link", 1,
                                        cspbootstrap::testing::Material::ControllerPartners())));
  return intent;
}

// The "qs-link" release of a controller under the embedded test set's root:
// the test set's minimum, asking for a companion and a relay (so that it
// admits the relay's bound acknowledgement too).
inline base::Bytes ProductControllerRelease(TrustFactory& trust) {
  return trust.SignRelease("root-a",
                           trust.ReleaseBody("root-a", "qs-link", TrustFactory::kTestLinkMinimum,
                                             {{"qs-companion", 1}, {"qs-relay", 1}}));
}

// The Join intent of a controller reaching `companion` through its product
// relay: as LANJoinIntent, carrying ProductControllerRelease, which the
// companion's own release admits.
inline cspwire::JoinIntentBody ProductJoinIntent(TrustFactory& trust,
                                                 const cspidentity::Binding& controller,
                                                 const cspidentity::Binding& companion,
                                                 base::ByteView grantDigest, std::uint64_t nowMS) {
  auto intent = trust.JoinIntent(controller, companion, nowMS);
  FreshJoinIntentIdentifiers(intent);
  intent.RequestedGrantDigest = base::NullableBytes(grantDigest);
  intent.AgentProductRelease = base::NullableBytes(ProductControllerRelease(trust));
  return intent;
}

// The Login intent of the controller that joined with `join` and enrolled
// with `enroll`, issued at `nowMS` for two minutes, with a fresh intent ID
// and nonce (the companion refuses a repeated one).
inline csplogin::LoginIntentBody LANLoginIntent(const cspwire::JoinIntentBody& join,
                                                const EnrollAgent& enroll, std::uint64_t nowMS) {
  csplogin::LoginIntentBody i;
  i.Version = 1;
  i.Profile = std::string(csplogin::kLoginProfile);
  i.Suite = std::string(csplogin::kLoginSuite);
  i.Realm = join.Realm;
  i.LoginIntentID = base::NullableBytes(base::SystemRandom().Draw(32));
  i.IssuedAtMS = nowMS;
  i.ExpiresAtMS = nowMS + 120000;
  i.CompanionPublicID = join.CompanionPublicID;
  i.AgentPublicID = join.AgentPublicID;
  i.AgentDisplayName = join.AgentDisplayName;
  i.AgentPublicKey = join.AgentPublicKey;
  i.AgentFingerprint = join.AgentFingerprint;
  i.AgentNonce = base::NullableBytes(base::SystemRandom().Draw(32));
  i.LoginHandle = enroll.consent().LoginHandle;
  i.RequestedGrantDigest = enroll.consent().EffectiveGrantDigest;
  i.AttachmentHint = base::NullableBytes::Empty();
  i.RecoveryEnrollmentID = base::NullableBytes::Empty();
  i.RecoveryCommitNonce = base::NullableBytes::Empty();
  i.RecoveryReceiptHash = base::NullableBytes::Empty();
  i.ChannelSlotHint = base::NullableBytes::Empty();
  return i;
}

}  // namespace testkit
