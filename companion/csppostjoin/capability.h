// Post-join route capabilities: a statement, signed with the companion's
// Ed25519 identity key, that one relay route (route authority identifier and
// route handle) may carry one role of traffic for one attachment for at most
// 120 seconds, bound to the issued connection information and to the three
// context records by digest.
//
// Signature input: kCapabilityDomain ‖ 0x00 ‖ body encoding (plain Ed25519).
// The envelope {1 Body, 2 Signature} is the signed form; a capability's digest
// is plain SHA-256 of the envelope encoding. The private key never passes
// through here: prepareCapability hands out the signing bytes, the holder of
// the key signs them, and bindCapabilitySignature checks and wraps the result.
//
// Verified capabilities are immutable and shared by reference; every operation
// is a pure function of its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/context.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"

namespace csppostjoin {

inline constexpr std::string_view kCapabilityDomain = "QS post-Join Relay route capability v1";
inline constexpr std::string_view kRolePrimaryLogin = "primary_login";
inline constexpr std::string_view kRoleStatus2NormalRetry = "status2_normal_retry";
inline constexpr std::uint64_t kMaxCapabilityLifetimeMS = 120000;
inline constexpr std::size_t kMaxCapabilityBody = 4096;
inline constexpr std::size_t kMaxCapabilityEnvelope = 4352;

inline const base::FixedError ErrCapabilityBody{"post-Join capability body rejected"};
inline const base::FixedError ErrCapability{"post-Join capability rejected"};
inline const base::FixedError ErrCapabilityKey{"post-Join capability key rejected"};
inline const base::FixedError ErrCapabilitySignature{"post-Join capability signature rejected"};
inline const base::FixedError ErrCapabilityUnavailable{"post-Join capability unavailable"};
inline const base::FixedError ErrCapabilityContexts{"post-Join capability contexts rejected"};

// "primary_login" or "status2_normal_retry", exactly.
using RouteRole = std::string;
bool validRouteRole(std::string_view role);

struct RouteCapabilityBody {
  std::string Domain;                    // kCapabilityDomain
  std::uint64_t Version = 0;             // 1
  std::string Audience;                  // a valid identity realm: the artifact root's audience
  base::NullableBytes RouteAuthorityID;  // 32, not all zero
  base::NullableBytes RouteHandle;       // 32, not all zero
  RouteRole Role;
  std::uint64_t Generation = 0;                      // 1
  base::NullableBytes ParentConnectionInfoID;        // 32
  base::NullableBytes ParentEnvelopeSHA256;          // 32
  base::NullableBytes JoinTranscriptSHA256;          // 32
  base::NullableBytes EnrollmentID;                  // 32
  base::NullableBytes AttachmentID;                  // 32
  base::NullableBytes AgentBindingSHA256;            // 32
  base::NullableBytes CompanionBindingSHA256;        // 32
  base::NullableBytes EnrollmentContextSHA256;       // 32
  base::NullableBytes EffectiveGrantSHA256;          // 32
  std::uint64_t RegistryBundleRevision = 0;          // positive
  base::NullableBytes RegistryBundleSHA256;          // 32
  std::uint64_t ServiceManifestRevision = 0;         // positive
  base::NullableBytes ServiceManifestSHA256;         // 32
  base::NullableBytes RelayEndpointID;               // 32
  base::NullableBytes RegistryEndpointID;            // 32
  std::uint64_t ArtifactRootEpoch = 0;               // positive
  base::NullableBytes ArtifactRootKeyID;             // 32
  base::NullableBytes ArtifactUpdateSHA256;          // 32
  base::NullableBytes PreferredRegistryKeyID;        // 32
  base::NullableBytes ArtifactBuildID;               // 32
  std::string ArtifactChannel;                       // "production" or "test"
  base::NullableBytes PreparedBindingContextSHA256;  // 32
  std::uint64_t IssuedAtMS = 0;                      // Unix ms, at most 2^63 - 1
  std::uint64_t ExpiresAtMS = 0;                     // after IssuedAtMS, at most 120000 ms later

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = RouteCapabilityBody;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Audience>(3),
        Field<&R::RouteAuthorityID>(4), Field<&R::RouteHandle>(5), Field<&R::Role>(6),
        Field<&R::Generation>(7), Field<&R::ParentConnectionInfoID>(8),
        Field<&R::ParentEnvelopeSHA256>(9), Field<&R::JoinTranscriptSHA256>(10),
        Field<&R::EnrollmentID>(11), Field<&R::AttachmentID>(12), Field<&R::AgentBindingSHA256>(13),
        Field<&R::CompanionBindingSHA256>(14), Field<&R::EnrollmentContextSHA256>(15),
        Field<&R::EffectiveGrantSHA256>(16), Field<&R::RegistryBundleRevision>(17),
        Field<&R::RegistryBundleSHA256>(18), Field<&R::ServiceManifestRevision>(19),
        Field<&R::ServiceManifestSHA256>(20), Field<&R::RelayEndpointID>(21),
        Field<&R::RegistryEndpointID>(22), Field<&R::ArtifactRootEpoch>(23),
        Field<&R::ArtifactRootKeyID>(24), Field<&R::ArtifactUpdateSHA256>(25),
        Field<&R::PreferredRegistryKeyID>(26), Field<&R::ArtifactBuildID>(27),
        Field<&R::ArtifactChannel>(28), Field<&R::PreparedBindingContextSHA256>(29),
        Field<&R::IssuedAtMS>(30), Field<&R::ExpiresAtMS>(31));
  }
  friend bool operator==(const RouteCapabilityBody&, const RouteCapabilityBody&) = default;
};

// The signed envelope of one capability.
using routeCapabilityEnvelope = cspwire::Envelope;

// A body ready to be signed: its encoding and the signature input.
struct preparedCapabilityState {
  base::Bytes bodyBytes;
  base::Bytes signingBytes;
};

struct verifiedCapabilityState {
  base::Bytes bodyBytes;
  base::Bytes encoded;  // the envelope encoding
  std::array<std::uint8_t, 32> signer{};
  Digest digest{};  // SHA-256 of encoded
};

// A capability whose signature has been checked; empty when default-made.
class verifiedCapability {
 public:
  verifiedCapability() = default;
  explicit verifiedCapability(std::shared_ptr<const verifiedCapabilityState> state)
      : state_(std::move(state)) {}

  bool present() const { return state_ != nullptr; }
  // The body decoded again from its bytes (exact, bounded, validated).
  // ErrCapabilityUnavailable when there is no capability.
  base::Result<RouteCapabilityBody> body() const;
  // Empty views when there is no capability.
  base::ByteView bodyBytes() const;
  base::ByteView encoded() const;
  base::ByteView signer() const;
  base::ByteView digest() const;

 private:
  std::shared_ptr<const verifiedCapabilityState> state_;
};

// The body rules, in order: label, version 1, audience; non-zero route
// identifiers and a known role; generation 1, the 32-byte fields, the
// positive revisions and epoch, the artifact channel; the times (IssuedAtMS
// 0 passes here, the parent check asks for a later one). ErrCapabilityBody.
base::Error validateCapabilityBody(const RouteCapabilityBody& body);
// Validates, then encodes within 4096 bytes. ErrCapabilityBody.
base::Result<base::Bytes> encodeCapabilityBody(const RouteCapabilityBody& body);
// Bounded (4096) exact decoding, then validation. ErrCapabilityBody, no body.
base::Result<RouteCapabilityBody> decodeCapabilityBody(base::ByteView encoded);

// The body encoding and label ‖ 0x00 ‖ body. The body encoder's error.
base::Result<preparedCapabilityState> prepareCapability(const RouteCapabilityBody& body);

// Checks `signature` (64 bytes) over the prepared signing bytes with
// `publicKey` (32 bytes), then builds and encodes the envelope.
// ErrCapabilitySignature for a missing capability, wrong sizes or a signature
// that does not verify; ErrCapability when the envelope cannot be encoded.
base::Result<verifiedCapability> bindCapabilitySignature(const preparedCapabilityState* prepared,
                                                         base::ByteView signature,
                                                         base::ByteView publicKey);

// Verifies an envelope encoding under `publicKey`: ErrCapabilityKey for a key
// not of 32 bytes; ErrCapability for a malformed envelope; the body decoder's
// error; ErrCapabilitySignature for a bad signature.
base::Result<verifiedCapability> verifyCapability(base::ByteView envelope,
                                                  base::ByteView publicKey);

// Copies the bytes and computes the digest of `envelope`.
verifiedCapability newVerifiedCapability(base::ByteView bodyBytes, base::ByteView envelope,
                                         base::ByteView publicKey);

// Bounded (4352) exact decoding of an envelope; the body must be 1 to 4096 bytes
// and the signature 64. ErrCapability.
base::Result<routeCapabilityEnvelope> decodeCapabilityEnvelope(base::ByteView envelope);

// A capability against its three context records: both context digests (in
// constant time), the artifact authority's values, the enrollment context's
// values and the two contexts' shared fields. ErrCapabilityContexts.
base::Error validateCapabilityContexts(const RouteCapabilityBody& body,
                                       const EnrollmentContext& enrollment,
                                       const PreparedBindingContext& binding,
                                       const ArtifactServiceAuthority& authority);

}  // namespace csppostjoin
