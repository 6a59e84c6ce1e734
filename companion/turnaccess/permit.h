// Media session admission: the controller's permit request, the permit the
// session's target signs, and the session request by which the participant
// proves possession of its identity key.
//
//   controller --PermitRequest--> target (companion or phone)
//   target: SignSessionPermit(body)                    -> SessionPermit
//   controller: VerifyPermitResponse(permit, request)  -> checked body
//   participant: SignSessionRequest(permit, key)       -> SessionRequest bytes
//   media credential service, on the same TLS connection:
//     VerifySessionRequest(bytes, audience, SessionTransportBinding(tls))
//
// All records are deterministic CBOR maps with integer keys, read only with the
// exact decoder. Every operation fails with the one error ErrAdmission and never
// says which rule failed; on failure there is no output at all, so a caller
// never holds a half-checked permit, body or request. All functions are pure
// functions of their arguments and the supplied time.
//
// Private keys are 64-byte Ed25519 keys, seed followed by public key.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/grant.h"

namespace turnaccess {

inline constexpr std::string_view kPermitRequestDomain = "QS Application Media permit request v1";
inline constexpr std::string_view kPermitBodyDomain = "QS authenticated Media session permit v1";
inline constexpr std::string_view kPermitSignatureLabel =
    "QS authenticated Media session permit signature v1";
inline constexpr std::string_view kParticipantSignatureLabel =
    "QS Media session participant possession v1";

inline constexpr std::size_t kMaxPermitRequestBytes = 4096;
inline constexpr std::size_t kMaxPermitBodyBytes = 24320;
inline constexpr std::size_t kMaxSessionRequestBytes = 24576;  // also a whole permit response
inline constexpr std::size_t kMaxReleaseBytes = 8192;
inline constexpr std::int64_t kMaxPermitLifetimeMS = 30000;

// Products as the permit names them.
inline constexpr std::string_view kProductCompanion = "qs-companion";
inline constexpr std::string_view kProductMobile = "qs-mobile";
inline constexpr std::string_view kProductLink = "qs-link";
inline constexpr std::string_view kProductDesktop = "qs-desktop";

inline const base::FixedError ErrAdmission{"Media session admission rejected"};

using Signature64 = std::array<std::uint8_t, 64>;

// A controller's request for a permit (at most 4096 bytes encoded). Keys 8 and
// 9 hold the issue and expiry times in the opposite order from the grant's.
struct PermitRequest {
  std::string Domain;        // kPermitRequestDomain
  std::string Audience;      // the credential service meant: 1 to 128 bytes, no NUL, CR, LF, tab
  Key32 TransportBinding{};  // SessionTransportBinding of the service connection; not zero
  std::string NodeID;
  Key32 ControllerFingerprint{};
  Key32 ParticipantKey{};
  Key32 RequestID{};
  std::int64_t IssuedAtSeconds = 0;
  std::int64_t ExpiresAtSeconds = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = PermitRequest;
    return cspwire::CborRecord(
        Field<&P::Domain>(1), Field<&P::Audience>(2), Field<&P::TransportBinding>(3),
        Field<&P::NodeID>(4), Field<&P::ControllerFingerprint>(5), Field<&P::ParticipantKey>(6),
        Field<&P::RequestID>(7), Field<&P::IssuedAtSeconds>(8), Field<&P::ExpiresAtSeconds>(9));
  }
};

struct SessionPermitBody {
  std::string Domain;  // kPermitBodyDomain
  std::string Audience;
  Key32 TransportBinding{};
  turnaccess::Grant Grant;      // valid at now
  cspidentity::Binding Target;  // the session's target, which signs the permit
  cspidentity::Binding Controller;
  std::string TargetProduct;
  base::NullableBytes TargetRelease;  // its signed release statement, 1 to 8192 bytes
  std::string ControllerProduct;
  base::NullableBytes ControllerRelease;  // 1 to 8192 bytes
  std::int64_t IssuedAtMS = 0;            // Unix milliseconds
  std::int64_t ExpiresAtMS = 0;           // at most 30000 ms after IssuedAtMS, not after the grant

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = SessionPermitBody;
    return cspwire::CborRecord(
        Field<&B::Domain>(1), Field<&B::Audience>(2), Field<&B::TransportBinding>(3),
        Field<&B::Grant>(4), Field<&B::Target>(5), Field<&B::Controller>(6),
        Field<&B::TargetProduct>(7), Field<&B::TargetRelease>(8), Field<&B::ControllerProduct>(9),
        Field<&B::ControllerRelease>(10), Field<&B::IssuedAtMS>(11), Field<&B::ExpiresAtMS>(12));
  }
};

// A signed permit: the exact encoded body and the target's signature over it.
struct SessionPermit {
  base::NullableBytes Body;
  Signature64 Signature{};

  // "Media session permit [redacted]".
  std::string String() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&SessionPermit::Body>(1), Field<&SessionPermit::Signature>(2));
  }
};

struct SessionRequest {
  SessionPermit Permit;
  Signature64 ParticipantSignature{};

  // "Media session request [redacted]".
  std::string String() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&SessionRequest::Permit>(1),
                               Field<&SessionRequest::ParticipantSignature>(2));
  }
};

struct VerifiedPermit {
  SessionPermit Permit;
  SessionPermitBody Body;
};

// True when `product` may stand beside an identity binding of `kind` on its
// side: a target "qs-companion" is a "companion" and a target "qs-mobile" a
// "mobile"; a controller "qs-link" or "qs-desktop" is an "agent" and a
// controller "qs-mobile" a "mobile". Every other pair is refused.
enum class Side { kTarget, kController };
bool productKind(Side side, std::string_view product, std::string_view kind);

// The permit request in `data` (1 to 4096 bytes, exact encoding) when it passes
// its check at `now`: the label, the audience rule, non-zero transport binding
// and controller fingerprint, and the grant rules on NodeID, ParticipantKey,
// RequestID and the two times.
base::Result<PermitRequest> DecodePermitRequest(base::ByteView data, base::WallTime now);

// Signs `body` as its target: the body must pass the body check at `now` and
// the key's public half must be the target's identity key. Returns the permit
// (encoded body of at most 24320 bytes and signature). The signature input is
// wiped.
base::Result<SessionPermit> SignSessionPermit(base::ByteView targetPrivateKey, base::WallTime now,
                                              const SessionPermitBody& body);

// The permit a target answered `request` with (`data`: 1 to 24576 bytes, exact
// encoding), with its checked body, when `request` still passes its check at
// `now`, the permit verifies, and the body agrees with the request: audience,
// transport binding, controller fingerprint, and the grant's NodeID,
// ParticipantKey, RequestID, IssuedAtSeconds and ExpiresAtSeconds.
base::Result<VerifiedPermit> VerifyPermitResponse(base::ByteView data, base::WallTime now,
                                                  const PermitRequest& request);

// The participant's session request for `permit`: the permit must verify at
// `now`, and the key's public half must be the identity key of the participant
// (the target when its fingerprint is the grant's ParticipantKey, otherwise the
// controller). Returns the encoded request, at most 24576 bytes.
base::Result<base::Bytes> SignSessionRequest(const SessionPermit& permit,
                                             base::ByteView participantPrivateKey,
                                             base::WallTime now);

// The checked permit body of the session request in `data` (1 to 24576 bytes,
// exact encoding), when its permit verifies at `now`, its audience is
// `audience`, its transport binding equals `transportBinding` (32 bytes, not
// zero; constant time), and the participant's signature verifies.
base::Result<SessionPermitBody> VerifySessionRequest(base::ByteView data, std::string_view audience,
                                                     base::WallTime now,
                                                     base::ByteView transportBinding);

// The signature inputs: label, one zero byte, data. Exposed for the checks of
// an independent implementation; callers wipe the result.
base::Bytes permitSignatureMessage(base::ByteView encodedBody);
base::Result<base::Bytes> participantSignatureMessage(const SessionPermit& permit);

void PrintTo(const SessionPermit& permit, std::ostream* os);
void PrintTo(const SessionRequest& request, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const SessionPermit& permit);
std::ostream& operator<<(std::ostream& os, const SessionRequest& request);

}  // namespace turnaccess
