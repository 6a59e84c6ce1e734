#include "companion/cspidentity/join_lookup.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/join.h"

namespace cspidentity {
namespace {

constexpr std::int64_t kLookupClockToleranceMS = 120000;

// Non-negative Unix milliseconds of a set time; nullopt for the zero time or a
// time before the epoch, which count as missing.
std::optional<std::uint64_t> UnixMS(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

bool PublicHalfIs(base::ByteView privateKey, base::ByteView publicKey) {
  return privateKey.size() == base::crypto::kEd25519PrivateKeySize &&
         base::crypto::ConstantTimeEqual(privateKey.subspan(32), publicKey);
}

bool KindsFitPurpose(std::string_view purpose, const Binding& requester, const Binding& subject) {
  if (purpose == kPurposeAgentVerifiesCompanionOffer)
    return requester.Kind == kKindAgent && subject.Kind == kKindCompanion;
  if (purpose == kPurposeCompanionVerifiesAgentIntent)
    return requester.Kind == kKindCompanion && subject.Kind == kKindAgent;
  return false;
}

bool DecodeBinding(const base::NullableBytes& encoded, Binding& out) {
  return encoded.size() >= 1 && encoded.size() <= kMaxJoinLookupBinding &&
         !cspwire::UnmarshalExact(encoded, out) && !out.Validate();
}

}  // namespace

void PrintTo(const DecodedJoinBindingLookupRequest&, std::ostream* os) {
  *os << "join binding lookup request [redacted]";
}

void PrintTo(const IntentJoinBindingLookup&, std::ostream* os) {
  *os << "join binding lookup request [redacted]";
}

EnvelopeWipe::~EnvelopeWipe() {
  if (!envelope_.Body.IsNull()) base::Wipe(envelope_.Body.mutable_bytes());
  if (!envelope_.Signature.IsNull()) base::Wipe(envelope_.Signature.mutable_bytes());
}

base::Result<IntentJoinBindingLookup> BuildIntentJoinBindingLookup(
    base::ByteView companionPrivateKey, base::ByteView intentEnvelope,
    std::string_view registryAudience, std::chrono::nanoseconds lifetime, const Binding& companion,
    base::ByteView registryKeyID, base::WallTime now, base::Random& random) {
  auto intent = cspwire::DecodeJoinIntent(intentEnvelope);
  if (!intent || companion.Validate() || companion.Kind != kKindCompanion ||
      intent->body.Realm != companion.Realm.text() ||
      intent->body.CompanionPublicID != companion.PublicID.Wire() ||
      intent->body.Role != cspwire::kJoinControllerRole)
    return base::Fail(ErrJoinIntentLookup);
  const cspwire::JoinIntentBody& body = intent->body;
  auto agentID = ParsePublicID(body.AgentPublicID);
  if (!agentID) return base::Fail(ErrJoinIntentLookup);

  IntentJoinBindingLookup out;
  Binding& subject = out.Subject;
  subject.Domain = std::string(kBindingDomain);
  subject.Realm = Realm(body.Realm);
  subject.Kind = std::string(kKindAgent);
  subject.PublicID = *agentID;
  subject.DisplayName = body.AgentDisplayName;
  subject.IdentityKey = body.AgentPublicKey;
  subject.Fingerprint = body.AgentFingerprint;
  subject.Generation = body.AgentGeneration;
  subject.RegisteredAtMS = body.AgentRegisteredAtMS;
  if (subject.Validate()) return base::Fail(ErrJoinIntentSubject);

  auto request = buildJoinBindingLookup(
      kPurposeCompanionVerifiesAgentIntent, companionPrivateKey, intentEnvelope, lifetime,
      companion, subject, registryAudience, registryKeyID, now, body.ExpiresAtMS, random);
  if (!request) return base::Fail(request.error());
  out.Request = std::move(*request);
  return out;
}

base::Result<base::Bytes> buildJoinBindingLookup(
    std::string_view purpose, base::ByteView privateKey, base::ByteView context,
    std::chrono::nanoseconds lifetime, const Binding& requester, const Binding& subject,
    std::string_view registryAudience, base::ByteView registryKeyID, base::WallTime now,
    std::uint64_t latestExpiryMS, base::Random& random) {
  auto nowMS = UnixMS(now);
  if (requester.Validate() || subject.Validate() || !(requester.Realm == subject.Realm) ||
      !PublicHalfIs(privateKey, requester.IdentityKey) || !validAudience(registryAudience) ||
      registryKeyID.size() != 32 || !nowMS || lifetime < std::chrono::nanoseconds(1) ||
      lifetime > kMaxJoinLookupLifetime || context.empty() ||
      context.size() > kMaxJoinLookupContext)
    return base::Fail(ErrJoinLookupSigning);
  // now is whole milliseconds, so now + lifetime in whole milliseconds is
  // now plus the lifetime's whole milliseconds.
  const std::uint64_t expiresMS =
      *nowMS + std::uint64_t(std::chrono::floor<std::chrono::milliseconds>(lifetime).count());
  if (expiresMS > cspwire::kMaxProtocolTime || latestExpiryMS > cspwire::kMaxProtocolTime ||
      latestExpiryMS < expiresMS)
    return base::Fail(ErrJoinLookupSigning);

  base::Bytes nonce = random.Draw(32);
  auto requesterBytes = cspwire::Marshal(requester);
  if (!requesterBytes) return base::Fail(requesterBytes.error());
  auto subjectBytes = cspwire::Marshal(subject);
  if (!subjectBytes) return base::Fail(subjectBytes.error());

  JoinBindingLookupRequest request;
  request.Version = 1;
  request.Profile = std::string(kJoinLookupProfile);
  request.Purpose = std::string(purpose);
  request.RegistryAudience = std::string(registryAudience);
  request.RegistryKeyID = registryKeyID;
  request.Realm = requester.Realm;
  request.RequesterBinding = std::move(*requesterBytes);
  request.SubjectBinding = std::move(*subjectBytes);
  auto contextHash = base::crypto::Sha256(context);
  request.ContextHash = base::ByteView(contextHash);
  request.Nonce = std::move(nonce);
  request.IssuedAtMS = *nowMS;
  request.ExpiresAtMS = expiresMS;

  auto body = cspwire::Marshal(request);
  if (!body || body->empty() || body->size() > kMaxJoinLookupBody)
    return base::Fail(ErrJoinLookupBody);
  auto signature = cspwire::signLabelled(privateKey, kJoinLookupRequestLabel, *body);
  if (!signature) return base::Fail(ErrJoinLookupSigning);
  auto envelope = cspwire::Marshal(
      SignedJoinBindingLookupRequest{std::move(*body), base::ByteView(*signature)});
  if (!envelope || envelope->size() > kMaxJoinLookupEnvelope)
    return base::Fail(ErrJoinLookupEnvelope);
  return std::move(*envelope);
}

base::Result<DecodedJoinBindingLookupRequest> DecodeJoinBindingLookupRequest(
    base::ByteView signedRequest) {
  const auto rejected = base::Fail(ErrJoinLookupRequest);
  if (signedRequest.empty() || signedRequest.size() > kMaxJoinLookupEnvelope) return rejected;
  SignedJoinBindingLookupRequest envelope;
  EnvelopeWipe wipe(envelope);
  if (cspwire::UnmarshalExact(signedRequest, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > kMaxJoinLookupBody || envelope.Signature.size() != 64)
    return rejected;

  DecodedJoinBindingLookupRequest out;
  JoinBindingLookupRequest& r = out.Request;
  if (cspwire::UnmarshalExact(envelope.Body, r) || r.Version != 1 ||
      r.Profile != kJoinLookupProfile || !validAudience(r.RegistryAudience) ||
      r.RegistryKeyID.size() != 32 || r.Realm.Validate() || r.ContextHash.size() != 32 ||
      r.Nonce.size() != 32 || r.IssuedAtMS > cspwire::kMaxProtocolTime ||
      r.ExpiresAtMS > cspwire::kMaxProtocolTime)
    return rejected;
  if (!DecodeBinding(r.RequesterBinding, out.Requester) ||
      !DecodeBinding(r.SubjectBinding, out.Subject))
    return rejected;
  if (!KindsFitPurpose(r.Purpose, out.Requester, out.Subject) ||
      !(r.Realm == out.Requester.Realm) || !(r.Realm == out.Subject.Realm))
    return rejected;
  if (r.ExpiresAtMS < r.IssuedAtMS || r.ExpiresAtMS - r.IssuedAtMS > kMaxJoinLookupLifetimeMS)
    return rejected;
  if (!cspwire::VerifyEnvelope(envelope, kJoinLookupRequestLabel, out.Requester.IdentityKey))
    return rejected;
  out.Body = base::ToBytes(envelope.Body.view());
  out.Signature = base::ToBytes(envelope.Signature.view());
  return out;
}

bool withinLookupClock(base::WallTime now, std::uint64_t ms) {
  auto nowMS = UnixMS(now);
  if (!nowMS) return false;
  // Both values are below 2^64, so the difference fits a signed 128-bit value.
  __int128 difference = static_cast<__int128>(*nowMS) - static_cast<__int128>(ms);
  return difference <= kLookupClockToleranceMS && difference >= -kLookupClockToleranceMS;
}

base::Error ValidateJoinLookupReceiptWindow(base::WallTime requestBuiltAt,
                                            base::WallTime answerArrivedAt) {
  if (!UnixMS(requestBuiltAt) || !UnixMS(answerArrivedAt)) return ErrJoinLookupReceiptTime;
  auto elapsed = answerArrivedAt.Since(requestBuiltAt);
  if (!elapsed || *elapsed < std::chrono::milliseconds(0) ||
      *elapsed > std::chrono::milliseconds(kMaxJoinLookupLifetimeMS))
    return ErrJoinLookupReceiptDeadline;
  return {};
}

}  // namespace cspidentity
