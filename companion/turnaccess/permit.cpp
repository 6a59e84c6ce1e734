#include "companion/turnaccess/permit.h"

#include "base/ct.h"
#include "base/ed25519.h"

namespace turnaccess {
namespace {

constexpr std::string_view kPermitText = "Media session permit [redacted]";
constexpr std::string_view kRequestText = "Media session request [redacted]";

// Wipes a signature input however the operation ends.
struct WipedBytes {
  base::Bytes bytes;
  ~WipedBytes() { base::Wipe(bytes); }
};

bool ValidAudience(std::string_view audience) {
  if (audience.empty() || audience.size() > 128) return false;
  for (char c : audience)
    if (c == '\0' || c == '\r' || c == '\n' || c == '\t') return false;
  return true;
}

bool ValidRequest(const PermitRequest& r, base::WallTime now) {
  auto seconds = UnixSeconds(now);
  return seconds && r.Domain == kPermitRequestDomain && ValidAudience(r.Audience) &&
         !base::crypto::IsAllZero(r.TransportBinding) &&
         !base::crypto::IsAllZero(r.ControllerFingerprint) &&
         validScope(r.NodeID, r.ParticipantKey, r.RequestID, r.IssuedAtSeconds, r.ExpiresAtSeconds,
                    *seconds);
}

bool ValidRelease(const base::NullableBytes& release) {
  return !release.empty() && release.size() <= kMaxReleaseBytes;
}

bool ValidBody(const SessionPermitBody& b, base::WallTime now) {
  auto nowMS = now.UnixMillis();
  if (!nowMS) return false;
  if (b.Domain != kPermitBodyDomain || !ValidAudience(b.Audience) ||
      base::crypto::IsAllZero(b.TransportBinding) || b.Grant.Validate(now))
    return false;
  if (b.Target.Validate() || b.Controller.Validate()) return false;
  if (!(b.Target.Realm == b.Controller.Realm) ||
      base::crypto::ConstantTimeEqual(b.Target.Fingerprint, b.Controller.Fingerprint))
    return false;
  if (!productKind(Side::kTarget, b.TargetProduct, b.Target.Kind) ||
      !productKind(Side::kController, b.ControllerProduct, b.Controller.Kind))
    return false;
  if (!ValidRelease(b.TargetRelease) || !ValidRelease(b.ControllerRelease)) return false;
  if (b.IssuedAtMS <= 0 || b.IssuedAtMS > *nowMS || *nowMS >= b.ExpiresAtMS) return false;
  // IssuedAtMS > 0 and ExpiresAtMS > IssuedAtMS: the difference cannot overflow.
  if (b.ExpiresAtMS - b.IssuedAtMS > kMaxPermitLifetimeMS) return false;
  std::int64_t grantExpiryMS;
  if (__builtin_mul_overflow(b.Grant.ExpiresAtSeconds, std::int64_t(1000), &grantExpiryMS) ||
      b.ExpiresAtMS > grantExpiryMS)
    return false;
  return base::crypto::ConstantTimeEqual(b.Grant.ParticipantKey, b.Target.Fingerprint) ||
         base::crypto::ConstantTimeEqual(b.Grant.ParticipantKey, b.Controller.Fingerprint);
}

// The key's public half is `identityKey` (32 bytes), compared in constant time.
// Ed25519Sign itself refuses a public half that is not the seed's own.
bool KeyIs(base::ByteView privateKey, const base::NullableBytes& identityKey) {
  return privateKey.size() == base::crypto::kEd25519PrivateKeySize && identityKey.size() == 32 &&
         base::crypto::ConstantTimeEqual(privateKey.subspan(32), identityKey);
}

// The participant: the target when its fingerprint is the grant's
// ParticipantKey, otherwise the controller.
const cspidentity::Binding& Participant(const SessionPermitBody& b) {
  return base::crypto::ConstantTimeEqual(b.Target.Fingerprint, b.Grant.ParticipantKey)
             ? b.Target
             : b.Controller;
}

// Permit decoding: the body decodes exactly, passes the body check and carries
// the target's signature.
base::Result<SessionPermitBody> DecodePermit(const SessionPermit& permit, base::WallTime now) {
  if (permit.Body.empty() || permit.Body.size() > kMaxPermitBodyBytes)
    return base::Fail(ErrAdmission);
  SessionPermitBody body;
  if (cspwire::UnmarshalExact(permit.Body, body) || !ValidBody(body, now))
    return base::Fail(ErrAdmission);
  WipedBytes message{permitSignatureMessage(permit.Body)};
  if (!base::crypto::Ed25519Verify(body.Target.IdentityKey, message.bytes, permit.Signature))
    return base::Fail(ErrAdmission);
  return body;
}

}  // namespace

bool productKind(Side side, std::string_view product, std::string_view kind) {
  if (side == Side::kTarget)
    return (product == kProductCompanion && kind == cspidentity::kKindCompanion) ||
           (product == kProductMobile && kind == cspidentity::kKindMobile);
  return ((product == kProductLink || product == kProductDesktop) &&
          kind == cspidentity::kKindAgent) ||
         (product == kProductMobile && kind == cspidentity::kKindMobile);
}

base::Bytes permitSignatureMessage(base::ByteView encodedBody) {
  const std::uint8_t zero = 0;
  return base::Concat(
      {base::AsBytes(kPermitSignatureLabel), base::ByteView(&zero, 1), encodedBody});
}

base::Result<base::Bytes> participantSignatureMessage(const SessionPermit& permit) {
  auto encoded = cspwire::Marshal(permit);
  if (!encoded) return base::Fail(ErrAdmission);
  const std::uint8_t zero = 0;
  base::Bytes message =
      base::Concat({base::AsBytes(kParticipantSignatureLabel), base::ByteView(&zero, 1), *encoded});
  base::Wipe(*encoded);
  return message;
}

base::Result<PermitRequest> DecodePermitRequest(base::ByteView data, base::WallTime now) {
  if (data.empty() || data.size() > kMaxPermitRequestBytes) return base::Fail(ErrAdmission);
  PermitRequest request;
  if (cspwire::UnmarshalExact(data, request) || !ValidRequest(request, now))
    return base::Fail(ErrAdmission);
  return request;
}

base::Result<SessionPermit> SignSessionPermit(base::ByteView targetPrivateKey, base::WallTime now,
                                              const SessionPermitBody& body) {
  if (!ValidBody(body, now) || !KeyIs(targetPrivateKey, body.Target.IdentityKey))
    return base::Fail(ErrAdmission);
  auto encoded = cspwire::Marshal(body);
  if (!encoded || encoded->size() > kMaxPermitBodyBytes) return base::Fail(ErrAdmission);
  WipedBytes message{permitSignatureMessage(*encoded)};
  auto signature = base::crypto::Ed25519Sign(targetPrivateKey, message.bytes);
  if (!signature) return base::Fail(ErrAdmission);
  return SessionPermit{base::NullableBytes(std::move(*encoded)), *signature};
}

base::Result<VerifiedPermit> VerifyPermitResponse(base::ByteView data, base::WallTime now,
                                                  const PermitRequest& request) {
  if (!ValidRequest(request, now) || data.empty() || data.size() > kMaxSessionRequestBytes)
    return base::Fail(ErrAdmission);
  SessionPermit permit;
  if (cspwire::UnmarshalExact(data, permit)) return base::Fail(ErrAdmission);
  auto body = DecodePermit(permit, now);
  if (!body) return base::Fail(ErrAdmission);
  const Grant& g = body->Grant;
  if (body->Audience != request.Audience ||
      !base::crypto::ConstantTimeEqual(body->TransportBinding, request.TransportBinding) ||
      !base::crypto::ConstantTimeEqual(body->Controller.Fingerprint,
                                       request.ControllerFingerprint) ||
      g.NodeID != request.NodeID ||
      !base::crypto::ConstantTimeEqual(g.ParticipantKey, request.ParticipantKey) ||
      !base::crypto::ConstantTimeEqual(g.RequestID, request.RequestID) ||
      g.IssuedAtSeconds != request.IssuedAtSeconds ||
      g.ExpiresAtSeconds != request.ExpiresAtSeconds)
    return base::Fail(ErrAdmission);
  return VerifiedPermit{std::move(permit), std::move(*body)};
}

base::Result<base::Bytes> SignSessionRequest(const SessionPermit& permit,
                                             base::ByteView participantPrivateKey,
                                             base::WallTime now) {
  auto body = DecodePermit(permit, now);
  if (!body || !KeyIs(participantPrivateKey, Participant(*body).IdentityKey))
    return base::Fail(ErrAdmission);
  auto message = participantSignatureMessage(permit);
  if (!message) return base::Fail(ErrAdmission);
  WipedBytes input{std::move(*message)};
  auto signature = base::crypto::Ed25519Sign(participantPrivateKey, input.bytes);
  if (!signature) return base::Fail(ErrAdmission);
  auto encoded = cspwire::Marshal(SessionRequest{permit, *signature});
  if (!encoded || encoded->size() > kMaxSessionRequestBytes) return base::Fail(ErrAdmission);
  return std::move(*encoded);
}

base::Result<SessionPermitBody> VerifySessionRequest(base::ByteView data, std::string_view audience,
                                                     base::WallTime now,
                                                     base::ByteView transportBinding) {
  if (data.empty() || data.size() > kMaxSessionRequestBytes || transportBinding.size() != 32 ||
      base::crypto::IsAllZero(transportBinding))
    return base::Fail(ErrAdmission);
  SessionRequest request;
  if (cspwire::UnmarshalExact(data, request)) return base::Fail(ErrAdmission);
  auto body = DecodePermit(request.Permit, now);
  if (!body || body->Audience != audience ||
      !base::crypto::ConstantTimeEqual(body->TransportBinding, transportBinding))
    return base::Fail(ErrAdmission);
  auto message = participantSignatureMessage(request.Permit);
  if (!message) return base::Fail(ErrAdmission);
  WipedBytes input{std::move(*message)};
  if (!base::crypto::Ed25519Verify(Participant(*body).IdentityKey, input.bytes,
                                   request.ParticipantSignature))
    return base::Fail(ErrAdmission);
  return std::move(*body);
}

std::string SessionPermit::String() const { return std::string(kPermitText); }
std::string SessionRequest::String() const { return std::string(kRequestText); }
void PrintTo(const SessionPermit&, std::ostream* os) { *os << kPermitText; }
void PrintTo(const SessionRequest&, std::ostream* os) { *os << kRequestText; }
std::ostream& operator<<(std::ostream& os, const SessionPermit&) { return os << kPermitText; }
std::ostream& operator<<(std::ostream& os, const SessionRequest&) { return os << kRequestText; }

}  // namespace turnaccess
