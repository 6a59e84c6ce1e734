#include "companion/cspcustomeraccess/target_commit.h"

#include <algorithm>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcustomeraccess/claim_rules.h"
#include "companion/cspcustomeraccess/target_commit_rules.h"
#include "companion/cspcustomeraccess/verifier.h"

namespace cspcustomeraccess {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The validity of the bounds as a commit's time source; nullopt when unusable.
struct boundSeconds {
  std::int64_t lowerMS = 0;
  std::int64_t lowerS = 0;
  std::int64_t upperS = 0;
};
std::optional<boundSeconds> usableBounds(const TimeBounds& bounds) {
  auto b = bounds();
  if (!b) return std::nullopt;
  auto lowerMS = b->lower.UnixMillis();
  auto lowerS = unixSeconds(b->lower);
  auto upperS = unixSeconds(b->upper);
  auto upperMS = b->upper.UnixMillis();
  if (!lowerMS || !lowerS || !upperS || !upperMS || *lowerS < 1 || *upperMS < *lowerMS)
    return std::nullopt;
  return boundSeconds{*lowerMS, *lowerS, *upperS};
}

}  // namespace

std::string TargetCommitPayload::Encode() const {
  return "{\"version\":" + std::to_string(Version) +
         ",\"reservation_sha256\":" + quoted(ReservationSHA256) +
         ",\"session_binding_sha256\":" + quoted(SessionBindingSHA256) +
         ",\"native_binding_sha256\":" + quoted(NativeBindingSHA256) +
         ",\"agent_allowed\":" + (AgentAllowed ? "true" : "false") + ",\"media\":" + quoted(Media) +
         ",\"iat\":" + std::to_string(IssuedAt) + ",\"exp\":" + std::to_string(Expires) + "}";
}

std::string TargetCommitEnvelope::Encode() const {
  return "{\"version\":" + std::to_string(Version) + ",\"payload\":" + quoted(Payload) +
         ",\"target_public_key\":" + quoted(TargetPublicKey) +
         ",\"signature\":" + quoted(Signature) + "}";
}

void PrintTo(const TargetCommitPayload& p, std::ostream* os) { *os << p.String(); }
void PrintTo(const TargetCommitEnvelope& e, std::ostream* os) { *os << e.String(); }

base::Bytes TargetCommitSigningMessage(base::ByteView payload) {
  const auto digest = base::crypto::Sha256(payload);
  return base::Concat({base::AsBytes(kTargetCommitLabel), digest});
}

std::string EncodeTargetCommitEnvelope(base::ByteView payload, base::ByteView targetPublicKey,
                                       base::ByteView signature) {
  return TargetCommitEnvelope{1, base::EncodeBase64url(payload),
                              base::EncodeBase64url(targetPublicKey),
                              base::EncodeBase64url(signature)}
      .Encode();
}

base::Result<std::tuple<std::string, base::Bytes>> buildTargetCommit(
    const commitReservation& r, bool agent, std::string_view media, const TimeBounds& bounds,
    base::Duration backdate, const Digest& nativeBinding) {
  const bool argumentsValid = !base::crypto::IsAllZero(nativeBinding) && bounds &&
                              backdate >= base::Duration::zero() &&
                              backdate < std::chrono::seconds(kTargetCommitLifetimeSeconds);
  if (r.installation) {
    if (!argumentsValid) return base::Fail(ErrProofRejected);
    if (base::Error err = r.requireCurrent()) return base::Fail(err);
  } else if (r.requireCurrent() || !argumentsValid) {
    return base::Fail(ErrProofRejected);
  }
  auto granted = r.constrain(agent, media);
  if (!granted || std::get<0>(*granted) != agent || std::get<1>(*granted) != media)
    return base::Fail(ErrProofRejected);

  auto b = usableBounds(bounds);
  if (!b) return base::Fail(ErrClockUnavailable);
  if (r.installation)
    if (base::Error err = r.requireCurrent()) return base::Fail(err);
  // iat = Unix seconds of (L - back-date), rounded down.
  const __int128 issuedNS = static_cast<__int128>(b->lowerMS) * 1000000 - backdate.count();
  __int128 issuedS = issuedNS / 1000000000;
  if (issuedNS % 1000000000 < 0) --issuedS;
  if (issuedS < 1) return base::Fail(ErrClockUnavailable);
  const auto iat = static_cast<std::uint64_t>(issuedS);
  const std::uint64_t exp = std::min(r.expiresAt, iat + kTargetCommitLifetimeSeconds);
  if (b->upperS >= 0 && static_cast<std::uint64_t>(b->upperS) >= exp)
    return base::Fail(ErrLeaseEnded);

  TargetCommitPayload payload{1,
                              base::EncodeBase64url(r.reservationDigest),
                              base::EncodeBase64url(r.sessionBinding),
                              base::EncodeBase64url(nativeBinding),
                              agent,
                              std::string(media),
                              iat,
                              exp};
  std::string text = payload.Encode();
  if (r.installation)
    if (base::Error err = r.requireCurrent()) return base::Fail(err);
  base::Bytes message = TargetCommitSigningMessage(base::AsBytes(text));
  return std::tuple{std::move(text), std::move(message)};
}

base::Result<TargetCommitPayload> verifyTargetCommit(const commitReservation& r,
                                                     std::string_view envelope,
                                                     const TimeBounds& bounds) {
  const auto rejected = base::Fail(ErrProofRejected);
  if (r.requireCurrent() || !bounds) return rejected;
  TargetCommitEnvelope e;
  if (cspwire::RequireJSONObjectFields(envelope, kMaxTargetCommitEnvelopeBytes,
                                       {"version", "payload", "target_public_key", "signature"}) ||
      cspwire::DecodeJSONObject(envelope, kMaxTargetCommitEnvelopeBytes, e) || e.Version != 1)
    return rejected;
  auto publicKey = decodeDigest32(e.TargetPublicKey);
  if (!publicKey ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(*publicKey), r.targetKeySHA256))
    return rejected;
  auto signature = base::DecodeBase64urlStrict(e.Signature, 64);
  if (!signature || signature->size() != 64 || base::EncodeBase64url(*signature) != e.Signature)
    return rejected;
  auto payloadBytes = base::DecodeBase64urlStrict(e.Payload, kMaxTargetCommitPayloadBytes);
  if (!payloadBytes) return rejected;
  WipeOnExit wipe{*payloadBytes};
  if (payloadBytes->empty() || base::EncodeBase64url(*payloadBytes) != e.Payload) return rejected;

  const auto text = base::AsString(*payloadBytes);
  TargetCommitPayload p;
  // The reader takes "agent_allowed" only as the literal true or false.
  if (cspwire::RequireJSONObjectFields(
          text, kMaxTargetCommitPayloadBytes,
          {"version", "reservation_sha256", "session_binding_sha256", "native_binding_sha256",
           "agent_allowed", "media", "iat", "exp"}) ||
      cspwire::DecodeJSONObject(text, kMaxTargetCommitPayloadBytes, p) || p.Version != 1)
    return rejected;
  auto native = decodeDigest32(p.NativeBindingSHA256);
  if (!native || base::crypto::IsAllZero(*native)) return rejected;
  if (!base64urlOf(p.ReservationSHA256, r.reservationDigest) ||
      !base64urlOf(p.SessionBindingSHA256, r.sessionBinding))
    return rejected;
  if (p.AgentAllowed && !r.agentRight) return rejected;
  if (!(p.Media == "view" || p.Media == "interactive" || (p.Media == "none" && p.AgentAllowed)))
    return rejected;

  auto b = usableBounds(bounds);
  if (!b || b->upperS < 0) return rejected;
  if (p.IssuedAt > static_cast<std::uint64_t>(b->lowerS) ||
      p.Expires <= static_cast<std::uint64_t>(b->upperS) || p.IssuedAt >= p.Expires ||
      p.Expires - p.IssuedAt > kTargetCommitLifetimeSeconds || p.Expires > r.expiresAt)
    return rejected;
  if (r.installation && r.requireCurrent()) return rejected;
  if (!base::crypto::Ed25519Verify(*publicKey, TargetCommitSigningMessage(*payloadBytes),
                                   *signature))
    return rejected;
  if (r.installation && r.requireCurrent()) return rejected;
  return p;
}

// ---- The registered reservation's commit ------------------------------------------

namespace {
commitReservation registeredCommit(const ReservedPolicy& policy) {
  commitReservation r;
  r.reservationDigest = policy.SHA256();
  r.sessionBinding = policy.binding().SessionBindingSHA256;
  r.targetKeySHA256 = policy.binding().TargetKeySHA256;
  r.agentRight = policy.proof().rights().Agent;
  r.expiresAt = policy.proof().expiresAt();
  r.requireCurrent = [&policy] { return policy.RequireCurrent(); };
  r.constrain = [&policy](bool agent, std::string_view media) {
    return policy.Constrain(agent, media);
  };
  return r;
}
}  // namespace

base::Result<std::tuple<std::string, base::Bytes>> ReservedPolicy::TargetCommitMessage(
    bool agent, std::string_view media, const TimeBounds& bounds, base::Duration backdate,
    const Digest& nativeBinding) const {
  return buildTargetCommit(registeredCommit(*this), agent, media, bounds, backdate, nativeBinding);
}

base::Result<TargetCommitPayload> ReservedPolicy::VerifyTargetCommit(
    std::string_view envelope, const TimeBounds& bounds) const {
  return verifyTargetCommit(registeredCommit(*this), envelope, bounds);
}

}  // namespace cspcustomeraccess
