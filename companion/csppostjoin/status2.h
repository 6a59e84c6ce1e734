// The status-2 hand-over: when the primary login ends with reconciliation
// status 2, the companion opens its retry route and gives the agent a signed
// retry release bound to the retry capability, the core that names the primary
// login and the relay's waiting observation of the retry route.
//
//   Status2ReconciliationCore  names the primary login whose status was 2
//   WaitingObservation         the relay's statement that an endpoint waits on a route
//   Status2RouteReleaseBody    binds capability, core and observation; lives <= 120 s
//
// None of the three records is signed by itself; digests of core and
// observation are plain SHA-256 of their encodings. The release is an envelope
// {1 Body, 2 Signature}, signed with plain Ed25519 over
// kStatus2ReleaseDomain ‖ 0x00 ‖ body by the retry capability's signer; its
// digest is SHA-256 of the envelope encoding. A release verifies only for the
// same route set, core bytes and observation bytes it was signed over.
//
// Producing a release: prepareStatus2Release, sign signingBytes with the
// identity key, bindStatus2ReleaseSignature. Checking one: verifyStatus2Release.
// No state, no locks; results are immutable and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/cspwire/cbor.h"

namespace csppostjoin {

inline constexpr std::string_view kStatus2CoreDomain =
    "QS link_login_v1 status-2 reconciliation core v1";
inline constexpr std::string_view kWaitingObservationDomain =
    "QS post-Join Relay endpoint waiting observation v1";
inline constexpr std::string_view kStatus2ReleaseDomain = "QS status-2 Relay retry release v1";
inline constexpr std::size_t kMaxStatus2Core = 1024;
inline constexpr std::size_t kMaxWaitingObservation = 1024;
inline constexpr std::size_t kMaxStatus2ReleaseBody = 2048;
inline constexpr std::size_t kMaxStatus2Release = 3072;
inline constexpr std::uint64_t kMaxReleaseLifetimeMS = 120000;

inline const base::FixedError ErrStatus2Core{"status-2 reconciliation core rejected"};
inline const base::FixedError ErrWaitingObservation{"post-Join waiting observation rejected"};
inline const base::FixedError ErrStatus2ReleaseBody{"status-2 route release body rejected"};
inline const base::FixedError ErrRetryCapabilityUnavailable{
    "status-2 retry capability unavailable"};
inline const base::FixedError ErrRetryCapability{"status-2 retry capability rejected"};
inline const base::FixedError ErrStatus2ReleaseBinding{"status-2 release binding rejected"};
inline const base::FixedError ErrStatus2ReleaseSignature{"status-2 release signature rejected"};
inline const base::FixedError ErrStatus2ReleaseKey{"status-2 release key rejected"};
inline const base::FixedError ErrStatus2Release{"status-2 route release rejected"};

struct Status2ReconciliationCore {
  std::string Domain;                           // kStatus2CoreDomain
  std::uint64_t Version = 0;                    // 1
  base::NullableBytes PrimaryLoginIntentID;     // 32
  base::NullableBytes PrimaryLoginOfferID;      // 32
  base::NullableBytes PrimaryTranscriptSHA512;  // 64
  base::NullableBytes AgentFinishedSHA256;      // 32
  std::uint64_t Status = 0;                     // 2

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = Status2ReconciliationCore;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::PrimaryLoginIntentID>(3),
        Field<&R::PrimaryLoginOfferID>(4), Field<&R::PrimaryTranscriptSHA512>(5),
        Field<&R::AgentFinishedSHA256>(6), Field<&R::Status>(7));
  }
  friend bool operator==(const Status2ReconciliationCore&,
                         const Status2ReconciliationCore&) = default;
};

struct WaitingObservation {
  std::string Domain;                          // kWaitingObservationDomain
  std::uint64_t Version = 0;                   // 1
  base::NullableBytes RouteAuthorityID;        // 32, not all zero
  base::NullableBytes RouteHandle;             // 32, not all zero
  RouteRole Role;                              // a route role
  base::NullableBytes CapabilitySHA256;        // 32: the capability the endpoint waits under
  base::NullableBytes CompanionBindingSHA256;  // 32
  std::uint64_t EffectGeneration = 0;          // positive
  std::uint64_t WaitingAtMS = 0;               // at most 2^63 - 1
  std::uint64_t RouteExpiresAtMS = 0;          // at most 2^63 - 1, after WaitingAtMS

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = WaitingObservation;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2),
                               Field<&R::RouteAuthorityID>(3), Field<&R::RouteHandle>(4),
                               Field<&R::Role>(5), Field<&R::CapabilitySHA256>(6),
                               Field<&R::CompanionBindingSHA256>(7), Field<&R::EffectGeneration>(8),
                               Field<&R::WaitingAtMS>(9), Field<&R::RouteExpiresAtMS>(10));
  }
  friend bool operator==(const WaitingObservation&, const WaitingObservation&) = default;
};

struct Status2RouteReleaseBody {
  std::string Domain;                            // kStatus2ReleaseDomain
  std::uint64_t Version = 0;                     // 1
  base::NullableBytes RetryCapabilitySHA256;     // 32
  base::NullableBytes RetryRouteAuthorityID;     // 32, not all zero
  base::NullableBytes ParentConnectionInfoID;    // 32
  base::NullableBytes EnrollmentID;              // 32
  base::NullableBytes AttachmentID;              // 32
  base::NullableBytes AgentBindingSHA256;        // 32
  base::NullableBytes CompanionBindingSHA256;    // 32
  base::NullableBytes ReconciliationCoreSHA256;  // 32: SHA-256 of the encoded core
  base::NullableBytes WaitingObservationSHA256;  // 32: SHA-256 of the encoded observation
  std::uint64_t IssuedAtMS = 0;                  // at most 2^63 - 1
  std::uint64_t ExpiresAtMS = 0;                 // after IssuedAtMS, at most 120000 ms later

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = Status2RouteReleaseBody;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::RetryCapabilitySHA256>(3),
        Field<&R::RetryRouteAuthorityID>(4), Field<&R::ParentConnectionInfoID>(5),
        Field<&R::EnrollmentID>(6), Field<&R::AttachmentID>(7), Field<&R::AgentBindingSHA256>(8),
        Field<&R::CompanionBindingSHA256>(9), Field<&R::ReconciliationCoreSHA256>(10),
        Field<&R::WaitingObservationSHA256>(11), Field<&R::IssuedAtMS>(12),
        Field<&R::ExpiresAtMS>(13));
  }
  friend bool operator==(const Status2RouteReleaseBody&, const Status2RouteReleaseBody&) = default;
};

// The signed release.
using signedEnvelope = cspwire::Envelope;

struct preparedReleaseState {
  base::Bytes bodyBytes;
  base::Bytes signingBytes;               // kStatus2ReleaseDomain ‖ 0x00 ‖ bodyBytes
  std::array<std::uint8_t, 32> signer{};  // the retry capability's signer: who must sign
};

// A verified release: its body bytes, envelope encoding, digest and signer.
class verifiedStatus2Release {
 public:
  base::ByteView bodyBytes() const { return bodyBytes_; }
  base::ByteView encoded() const { return encoded_; }
  base::ByteView digest() const { return digest_; }
  base::ByteView signer() const { return signer_; }

 private:
  friend verifiedStatus2Release newVerifiedRelease(base::ByteView, base::ByteView, base::ByteView);
  base::Bytes bodyBytes_;
  base::Bytes encoded_;
  Digest digest_{};
  std::array<std::uint8_t, 32> signer_{};
};

base::Error validateStatus2Core(const Status2ReconciliationCore& core);
base::Error validateWaitingObservation(const WaitingObservation& observation);
base::Error validateStatus2ReleaseBody(const Status2RouteReleaseBody& body);

// Validate, then encode within the record's limit; decoders refuse by length
// first, decode exactly, then validate, and hand out no record on failure.
// Each reports only its record's text (ErrStatus2Core, ErrWaitingObservation,
// ErrStatus2ReleaseBody).
base::Result<base::Bytes> EncodeStatus2ReconciliationCore(const Status2ReconciliationCore& core);
base::Result<Status2ReconciliationCore> DecodeStatus2ReconciliationCore(base::ByteView encoded);
base::Result<base::Bytes> EncodeWaitingObservation(const WaitingObservation& observation);
base::Result<WaitingObservation> DecodeWaitingObservation(base::ByteView encoded);
base::Result<base::Bytes> encodeStatus2RouteReleaseBody(const Status2RouteReleaseBody& body);
base::Result<Status2RouteReleaseBody> decodeStatus2RouteReleaseBody(base::ByteView encoded);

// Checks `body` against the retry capability of `routeSet`, the core and the
// observation, encodes it and builds the signing bytes. Errors, in order:
// ErrRetryCapabilityUnavailable, ErrRetryCapability, the core and observation
// decoders' errors, ErrStatus2ReleaseBinding, the body encoder's error.
base::Result<preparedReleaseState> prepareStatus2Release(const parentBoundRouteSet& routeSet,
                                                         base::ByteView core,
                                                         base::ByteView observation,
                                                         const Status2RouteReleaseBody& body);

// Requires `key` to be the prepared signer and `signature` to verify over the
// signing bytes (ErrStatus2ReleaseSignature), then encodes the envelope
// (ErrStatus2Release).
base::Result<verifiedStatus2Release> bindStatus2ReleaseSignature(
    const preparedReleaseState* prepared, base::ByteView signature, base::ByteView key);

// Checks a received release. Errors: ErrStatus2ReleaseKey (key not 32 bytes,
// before any decoding); ErrStatus2Release (envelope out of bounds, preparation
// fails, body bytes differ); the body decoder's error; the binding errors.
base::Result<verifiedStatus2Release> verifyStatus2Release(base::ByteView encoded,
                                                          const parentBoundRouteSet& routeSet,
                                                          base::ByteView core,
                                                          base::ByteView observation,
                                                          base::ByteView key);

// Copies the bytes, digests the envelope and keeps a copy of the key.
verifiedStatus2Release newVerifiedRelease(base::ByteView bodyBytes, base::ByteView encoded,
                                          base::ByteView key);

}  // namespace csppostjoin
